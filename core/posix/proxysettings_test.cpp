// Proxy and network settings: the protocol choice over list texts, the
// environment, GNOME's settings written by gsettings (keyfile backend; the
// colour scheme too), resolv.conf and lease files under the test root, a
// lease from dnsmasq, and the owner of a TCP connection as ss(8) reports it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/platform/platform.h"
#include "core/posix/proxylist.h"
#include "core/posix/sysroot.h"
#include "tests/fsfault.h"

namespace {

void writeFile(const std::string &path, const std::string &content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

void clearProxyEnvironment() {
  for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                           "FTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(name);
}

std::string byProtocol(const char *protocol) {
  char out[256];
  Platform_ProxyGetByProtocol(protocol, out, sizeof out);
  return out;
}

// The theme the desktop's colour scheme gives (GTK_THEME unset).
std::string desktopTheme() {
  unsetenv("GTK_THEME");
  char theme[16];
  return Platform_GetTheme(theme, sizeof theme) ? theme : "";
}

std::string dotted(uint32_t a) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, a >> 24);
  return text;
}

}  // namespace

TEST(ProxySettings, ProtocolChoiceOverTheList) {
  struct Case {
    const char *list, *protocol;
    int maxURL;
    const char *expected;
  } cases[] = {
      {"http=a:1;https=b:2", "https", 256, "b:2"},
      {"http=a:1;https=b:2", "http", 256, "a:1"},
      {"HTTP=a:1;HTTPS=b:2", "https", 256, "b:2"},
      {"a:3128", "ftp", 256, "a:3128"},
      {"socks://s:1080;http://h:8080", "http", 256, "h:8080"},
      {"https://s:1;/x;ftp://f:2;h:3;http://", "https", 256, "s:1;h:3"},
      {"http://user:secret@h:1", "http", 256, "h:1"},
      {"", "http", 256, ""},
      {"http=a:1", "https", 256, ""},  // another protocol's entry names no proxy here
      {"a:1;b:2", "http", 5, "a:1"},   // only whole entries
      {"a:1;bb:2;c:3", "http", 8, "a:1;c:3"},
      {"http=longhost:1", "http", 5, ""},
  };
  for (const Case &c : cases) {
    char out[256] = "junk";
    int result = ProxyList_GetByProtocol(c.list, c.protocol, out, c.maxURL);
    EXPECT_STREQ(out, c.expected) << c.list << " " << c.protocol;
    EXPECT_EQ(result, c.expected[0] != '\0') << c.list << " " << c.protocol;
  }
}

TEST(ProxySettingsDeathTest, MaxUrlMustBeAboveZero) {
  char out[8];
  EXPECT_DEATH(ProxyList_GetByProtocol("a:1", "http", out, 0),
               "Assertion failed \\(MaxURL > 0\\)\n"
               "Platform_ProxyGetByProtocol: MaxURL must be greater than zero");
  EXPECT_DEATH(Platform_ProxyGetByProtocol(nullptr, out, 8), "Pointer is NULL");
}

TEST(ProxySettings, FromTheEnvironment) {
  FSFAULT_RUN([&](FsFaultChild &child) {
    clearProxyEnvironment();
    setenv("http_proxy", "http://user:secret@a.example:3128/", 1);
    setenv("HTTPS_PROXY", "b.example:8443", 1);
    setenv("no_proxy", "localhost, .x.org,10.0.0.1", 1);
    FSF_EXPECT_EQ(child, byProtocol("http"), std::string("a.example:3128"));
    FSF_EXPECT_EQ(child, byProtocol("https"), std::string("b.example:8443"));
    FSF_EXPECT_EQ(child, byProtocol("ftp"), std::string(""));
    char bypass[256];
    FSF_EXPECT_EQ(child, Platform_GetProxyBypass(bypass, sizeof bypass), 1);
    FSF_EXPECT_EQ(child, std::string(bypass),
                  std::string("localhost;*.localhost;x.org;*.x.org;10.0.0.1"));
    int on = -1;
    FSF_EXPECT_EQ(child, Platform_IsProxyAutoDetect(&on), 1);
    FSF_EXPECT_EQ(child, on, 0);
    // The URL's user answers its proxy alone; without a port, the scheme's.
    setenv("https_proxy", "https://v:w@c.example", 1);
    static constexpr const char *kUsers[][2] = {
        {"a.example:3128", "user:secret"}, {"a.example:80", ""}, {"c.example:443", "v:w"},
        {"c.example:3128", ""}};
    for (const auto &row : kUsers) {
      char user[16] = "", password[16] = "";
      int answered = Platform_GetProxyUserInfo(row[0], user, 16, password, 16);
      FSF_EXPECT_EQ(child, answered ? std::string(user) + ":" + password : std::string(),
                    std::string(row[1]));
    }

    clearProxyEnvironment();
    setenv("ALL_PROXY", "p.example:3128", 1);
    FSF_EXPECT_EQ(child, byProtocol("https"), std::string("p.example:3128"));
    setenv("all_proxy", "socks5://s.example:1080", 1);  // lower case first
    FSF_EXPECT_EQ(child, byProtocol("http"), std::string(""));
    FSF_EXPECT_EQ(child, Platform_GetProxyBypass(bypass, sizeof bypass), 0);
  });
}

TEST(ProxySettings, FromGnomeThroughGio) {
  if (FsFault_Command("command -v gsettings").empty()) GTEST_SKIP() << "no gsettings";
  FsFaultTempDir config;
  // Each phase reads in a fresh child: GIO keeps its settings backend (and
  // the keyfile it read) for the life of a process.
  auto phase = [&](const std::string &commands, const std::function<void(FsFaultChild &)> &check) {
    FSFAULT_RUN([&](FsFaultChild &child) {
      clearProxyEnvironment();
      setenv("GSETTINGS_BACKEND", "keyfile", 1);
      setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
      if (system(commands.c_str()) != 0) {
        child.Skip("gsettings cannot write the proxy schema");
        return;
      }
      check(child);
    });
  };
  phase(
      "gsettings set org.gnome.system.proxy mode manual && "
      "gsettings set org.gnome.system.proxy.http host h.example && "
      "gsettings set org.gnome.system.proxy.http port 8080 && "
      "gsettings set org.gnome.system.proxy.https host s.example && "
      "gsettings set org.gnome.system.proxy.https port 443 && "
      "gsettings set org.gnome.system.proxy ignore-hosts \"['localhost', '.corp.org']\" && "
      "gsettings set org.gnome.desktop.interface color-scheme prefer-dark",
      [](FsFaultChild &child) {
        FSF_EXPECT_EQ(child, desktopTheme(), std::string("dark"));
        FSF_EXPECT_EQ(child, byProtocol("http"), std::string("h.example:8080"));
        FSF_EXPECT_EQ(child, byProtocol("https"), std::string("s.example:443"));
        char text[kProxyUrlBytes];
        FSF_EXPECT_EQ(child, Platform_GetProxyBypass(text, sizeof text), 1);
        FSF_EXPECT_EQ(child, std::string(text), std::string("localhost;*.localhost;corp.org;*.corp.org"));
        FSF_EXPECT_EQ(child, Platform_GetProxyAutoConfigUrl(text, sizeof text), 0);
        // The environment wins over the desktop.
        setenv("http_proxy", "e.example:1", 1);
        FSF_EXPECT_EQ(child, byProtocol("http"), std::string("e.example:1"));
      });
  phase(
      "gsettings set org.gnome.system.proxy mode auto && "
      "gsettings set org.gnome.system.proxy autoconfig-url http://wpad.example/proxy.pac && "
      "gsettings reset org.gnome.desktop.interface color-scheme",
      [](FsFaultChild &child) {
        FSF_EXPECT_EQ(child, desktopTheme(), std::string("light"));
        char text[kProxyUrlBytes];
        FSF_EXPECT_EQ(child, Platform_GetProxyAutoConfigUrl(text, sizeof text), 1);
        FSF_EXPECT_EQ(child, std::string(text), std::string("http://wpad.example/proxy.pac"));
        FSF_EXPECT_EQ(child, byProtocol("http"), std::string(""));
        int on = -1;
        Platform_IsProxyAutoDetect(&on);
        FSF_EXPECT_EQ(child, on, 0);
      });
  phase("gsettings set org.gnome.system.proxy autoconfig-url ''", [](FsFaultChild &child) {
    int on = -1;
    Platform_IsProxyAutoDetect(&on);
    FSF_EXPECT_EQ(child, on, 1);
  });
  // Settings that exist, where their backend's place is another user's: not
  // read, and said so (the proxy resolver puts it in a warning line); the
  // environment, when it names a proxy, makes them moot.
  FsFaultTempDir foreign, own;
  std::string place = geteuid() == 0 ? foreign.path() : "/";
  if (geteuid() == 0) {
    ASSERT_EQ(chown(place.c_str(), 65534, 65534), 0);
  }
  phase("gsettings set org.gnome.system.proxy mode manual", [&](FsFaultChild &child) {
    setenv("XDG_RUNTIME_DIR", place.c_str(), 1);
    char text[kProxyUrlBytes];
    FSF_EXPECT_EQ(child, Platform_GetProxySettingsProblem(text, sizeof text), 1);
    FSF_EXPECT_EQ(child, std::string(text),
                  "the desktop's proxy settings (org.gnome.system.proxy) cannot be read: " +
                      place + " is not this user's own to write");
    FSF_EXPECT_EQ(child, byProtocol("http"), std::string(""));
    setenv("http_proxy", "e.example:1", 1);
    FSF_EXPECT_EQ(child, Platform_GetProxySettingsProblem(text, sizeof text), 0);
    unsetenv("http_proxy");
    setenv("XDG_RUNTIME_DIR", own.path().c_str(), 1);
    FSF_EXPECT_EQ(child, Platform_GetProxySettingsProblem(text, sizeof text), 0);
    // No settings stored (a service account with HOME=/nonexistent): nothing is lost.
    for (const char *name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      unsetenv(name);
    setenv("HOME", "/nonexistent", 1);
    if (access("/etc/dconf/profile/user", F_OK) != 0)
      FSF_EXPECT_EQ(child, Platform_GetProxySettingsProblem(text, sizeof text), 0);
  });
}

TEST(ProxySettings, DnsServersFromResolvConf) {
  FsFaultTempDir root;
  struct Case {
    const char *resolvConf, *upstream, *first, *second;
    int result;
  } cases[] = {
      {"# c\nnameserver 10.0.0.2\nnameserver ::1\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       nullptr, "10.0.0.2", "10.0.0.3", 1},
      {"search x.org\n  nameserver\t192.168.1.1\n", nullptr, "192.168.1.1", "0.0.0.0", 1},
      {"nameserver 127.0.0.53\noptions edns0\n", "nameserver 9.9.9.9\nnameserver 1.1.1.1\n",
       "9.9.9.9", "1.1.1.1", 1},
      {"nameserver 127.0.0.53\nnameserver 10.0.0.9\n", "nameserver 9.9.9.9\n", "127.0.0.53",
       "10.0.0.9", 1},
      {"nameserver fe80::1\n", nullptr, "0.0.0.0", "0.0.0.0", 0},
  };
  SysRoot_SetForTest(root.path().c_str());
  for (const Case &c : cases) {
    writeFile(root / "etc/resolv.conf", c.resolvConf);
    std::filesystem::remove(root / "run/systemd/resolve/resolv.conf");
    if (c.upstream) writeFile(root / "run/systemd/resolve/resolv.conf", c.upstream);
    uint32_t first = 1, second = 1;
    EXPECT_EQ(Platform_GetDnsServers(&first, &second), c.result) << c.resolvConf;
    EXPECT_EQ(dotted(first), c.first) << c.resolvConf;
    EXPECT_EQ(dotted(second), c.second) << c.resolvConf;
  }
  SysRoot_SetForTest(nullptr);
}

TEST(ProxySettings, WpadFromEachDhcpClientsLease) {
  FsFaultTempDir root;
  std::string url = "http://wpad.example/wpad.dat";
  std::string hex;
  for (char c : url) {
    char pair[3];
    snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  struct Case {
    const char *name, *path;
    std::string content;
  } cases[] = {
      {"networkd", "run/systemd/netif/leases/1",
       "# This is private data.\nADDRESS=10.0.0.5\nSERVER_ADDRESS=10.0.0.1\nOPTION_252=" + hex +
           "\n"},
      {"NetworkManager", "var/lib/NetworkManager/internal-0b1c-lo.lease",
       "SERVER_ADDRESS=10.0.0.1\nOPTION_252=" + hex + "\n"},
      {"NetworkManager dhclient", "var/lib/NetworkManager/dhclient-0b1c-lo.lease",
       "lease {\n  fixed-address 10.0.0.5;\n  option dhcp-server-identifier 10.0.0.1;\n"
       "  option wpad \"" +
           url + "\\n\";\n}\n"},
      {"dhclient", "var/lib/dhcp/dhclient.leases",
       "lease {\n  interface \"eth9\";\n  option unknown-252 \"http://other/\";\n}\n"
       "lease {\n  interface \"lo\";\n  option dhcp-server-identifier 10.0.0.1;\n"
       "  option unknown-252 68:74:74:70:3a:2f:2f:6f:6c:64;\n}\n"
       "lease {\n  interface \"lo\";\n  option unknown-252 \"" +
           url + "\";\n}\n"},
  };
  SysRoot_SetForTest(root.path().c_str());
  for (const Case &c : cases) {
    std::filesystem::remove_all(root.path() + "/run");
    std::filesystem::remove_all(root.path() + "/var");
    writeFile(root / c.path, c.content);
    char out[kProxyUrlBytes];
    EXPECT_EQ(Platform_GetDhcpWpadUrl("lo", out, sizeof out), 1) << c.name;
    EXPECT_EQ(std::string(out), url) << c.name;
  }
  // A value of 5000 bytes: 4095 of them, terminated inside out.
  std::filesystem::remove_all(root.path() + "/var");
  writeFile(root / "var/lib/dhcp/dhclient.leases",
            "lease {\n  interface \"lo\";\n  option wpad \"" + std::string(5000, 'w') + "\";\n}\n");
  char out[kProxyUrlBytes + 1];
  out[kProxyUrlBytes] = 'X';
  EXPECT_EQ(Platform_GetDhcpWpadUrl("lo", out, kProxyUrlBytes), 1);
  EXPECT_EQ(strlen(out), size_t(kProxyUrlBytes - 1));
  EXPECT_EQ(out[kProxyUrlBytes], 'X');
  std::filesystem::remove_all(root.path() + "/var");
  EXPECT_EQ(Platform_GetDhcpWpadUrl("lo", out, kProxyUrlBytes), 0);
  EXPECT_STREQ(out, "");
  SysRoot_SetForTest(nullptr);
}

TEST(ProxySettings, TcpOwnerIsWhatSsReports) {
  // A listening child; this process connects to it.
  FILE *peer = popen(
      "exec /usr/bin/python3 -c \"import os,socket,time\n"
      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(1)\n"
      "print(s.getsockname()[1], os.getpid(), flush=True); c,_=s.accept(); "
      "time.sleep(60)\"",
      "r");
  ASSERT_NE(peer, nullptr);
  int port = 0, peerPid = 0;
  ASSERT_EQ(fscanf(peer, "%d %d", &port, &peerPid), 2);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  sockaddr_in mine = {};
  socklen_t length = sizeof mine;
  getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &length);

  uint32_t loopback = htonl(INADDR_LOOPBACK), pid = 0;
  EXPECT_EQ(Platform_GetTcpConnectionOwner(&loopback, uint16_t(port), &pid), 1);
  std::string ss = FsFault_Command("ss -tlnpH 'sport = :" + std::to_string(port) +
                                   "' | sed -n 's/.*pid=\\([0-9]*\\).*/\\1/p' | head -1");
  EXPECT_EQ(std::to_string(pid), ss);
  EXPECT_EQ(pid, uint32_t(peerPid));
  EXPECT_EQ(Platform_GetTcpConnectionOwner(&loopback, ntohs(mine.sin_port), &pid), 1);
  EXPECT_EQ(pid, uint32_t(getpid()));
  close(fd);
  kill(peerPid, SIGTERM);
  pclose(peer);
  uint32_t nobody = htonl(0x7f000002);
  EXPECT_EQ(Platform_GetTcpConnectionOwner(&nobody, uint16_t(port), &pid), 0);
}

TEST(ProxySettings, WpadOfALeaseTakenFromDnsmasq) {
  if (FsFault_Command("command -v dnsmasq; command -v dhclient").find('\n') == std::string::npos)
    GTEST_SKIP() << "needs dnsmasq-base and isc-dhcp-client";
  FsFaultTempDir root;
  FSFAULT_RUN([&](FsFaultChild &child) {
    if (!child.EnterNetworkNamespace()) return;
    writeFile(root / "dhclient.conf",
              "option wpad code 252 = text;\nrequest subnet-mask, routers, wpad;\n");
    std::filesystem::create_directories(root / "var/lib/dhcp");
    std::string r = root.path();
    std::string script =
        "ip link set lo up && ip link add kv0 type veth peer name kv1 && "
        "ip addr add 10.9.0.1/24 dev kv1 && ip link set kv1 up && ip link set kv0 up && "
        "{ dnsmasq --keep-in-foreground --conf-file=/dev/null --interface=kv1 --bind-interfaces "
        "--port=0 --dhcp-range=10.9.0.10,10.9.0.20,1h "
        "--dhcp-option=252,http://wpad.test/wpad.dat --dhcp-leasefile=" + r + "/dnsmasq.leases "
        "> /dev/null 2>&1 & echo $! > " + r + "/dnsmasq.pid; } && "
        "timeout 30 dhclient -1 -cf " + r + "/dhclient.conf -lf " + r +
        "/var/lib/dhcp/dhclient.leases -pf " + r + "/dhclient.pid -sf /bin/true kv0 "
        "> /dev/null 2>&1";
    int status = system(script.c_str());
    std::string stop = "dhclient -x -pf " + r + "/dhclient.pid > /dev/null 2>&1; kill $(cat " + r +
                       "/dnsmasq.pid) 2>/dev/null";
    if (status != 0) {
      system(stop.c_str());
      child.Skip("no lease from dnsmasq in the namespace");
      return;
    }
    SysRoot_SetForTest(r.c_str());
    char url[kProxyUrlBytes];
    FSF_EXPECT_EQ(child, Platform_GetDhcpWpadUrl("kv0", url, sizeof url), 1);
    FSF_EXPECT_EQ(child, std::string(url), std::string("http://wpad.test/wpad.dat"));
    SysRoot_SetForTest(nullptr);
    system(stop.c_str());
  });
}
