#include "core/net/webgetconnection.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/net/asyncsocket.h"
#include "core/net/webget.h"
#include "core/net/webgetcache.h"
#include "core/net/webgetrequest.h"
#include "core/platform/asyncfile.h"
#include "core/platform/platform.h"
#include "core/platform/thread.h"
#include "core/runtime/dupstream.h"
#include "core/runtime/memory.h"
#include "core/security/auth.h"
#include "core/security/certstorei.h"
#include "core/security/certstoreplatform.h"
#include "core/security/tls1.h"
#include "core/security/x509anchors.h"
#include "tests/fault_server.h"
#include "tests/fsfault.h"
#include "tests/log_capture.h"
#include "tests/loopback_port.h"
#include "tests/netfixture.h"
#include "tests/peer_process.h"
#include "tests/test_util.h"
#include "tests/tls_setup.h"
#include "tests/web_peers.h"
#include "tests/webget_outcome.h"

namespace {

constexpr int kBoundMs = 20000;

// Waits until some socket listens on that TCP port (IPv4 or IPv6), read from
// /proc: connecting to a port nobody holds yet can meet a connection to
// itself.
bool waitListening(int port) {
  return Test_WaitUntil([&] { return WebPeer_Listening(port); }, kBoundMs);
}

using Result = WebGetOutcome;

// User and system CPU seconds of the whole process so far.
double processCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

class WebGetConnectionTest : public WebGetConnectionFixture {
 protected:
  static void SetUpTestSuite() { server_ = new FaultServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    WebGetConnectionFixture::SetUp();
    WebGet_AddWhitelistHost("*.invalid");
    ASSERT_GT(server_->port, 0);
  }

  static WebGetRequest *NewRequest(const std::string &url, int32_t method = kWebGetMethodGet) {
    WebGetRequest *r = nullptr;
    WebGetRequest_Create(&r);
    EXPECT_EQ(WebGetRequest_SetUrl(r, url.c_str(), 0), 1);
    WebGetRequest_SetMethod(r, method);
    return r;
  }

  // Queues the request (through proxy "host:port" when given) and pumps the
  // main loop until it is done.
  Result Run(WebGetRequest *r, const std::string &proxy = "") {
    if (!proxy.empty()) snprintf(r->proxy, sizeof r->proxy, "%s", proxy.c_str());
    return Test_RunWebGet(connection_, r, !proxy.empty(), kBoundMs);
  }

  Result Fetch(const std::string &path, int32_t method = kWebGetMethodGet) {
    return FetchUrl(server_->Url(path), method);
  }

  Result FetchUrl(const std::string &url, int32_t method = kWebGetMethodGet,
                  const std::string &proxy = "") {
    WebGetRequest *r = NewRequest(url, method);
    Result out = Run(r, proxy);
    Class_ReleaseObject(&r);
    return out;
  }

  static FaultServer *server_;
};

FaultServer *WebGetConnectionTest::server_ = nullptr;

// Answers that end the request, each with its result code, status and body.
TEST_F(WebGetConnectionTest, AnswerTable) {
  struct Case {
    const char *path;
    int32_t method, code, status;
    const char *body;
  } cases[] = {
      {"/ok?n=5", kWebGetMethodGet, 0, 200, "aaaaa"},
      {"/status/204", kWebGetMethodGet, 0, 204, ""},
      {"/status/304", kWebGetMethodGet, 0, 304, ""},
      {"/status/200", kWebGetMethodGet, 0, 200, ""},
      {"/status/200", kWebGetMethodHead, 0, 200, ""},
      {"/lfonly", kWebGetMethodGet, 0, 200, "one\r\n\r\ntwo"},
      {"/chunked", kWebGetMethodGet, 0, 200, "hello world"},
      {"/cutchunked", kWebGetMethodGet, kWebGetErrorUnderflow, 200, nullptr},
      {"/redirect", kWebGetMethodGet, 0, 200, "aaa"},
      {"/cutbody", kWebGetMethodGet, kWebGetErrorUnderflow, 200, nullptr},
      {"/longbody", kWebGetMethodGet, kWebGetErrorContentLengthLimit, 200, nullptr},
      {"/bigheader", kWebGetMethodGet, kWebGetErrorHeaderLimit, 0, nullptr},
      {"/closeheader", kWebGetMethodGet, kWebGetErrorHeaderIncomplete, 0, nullptr},
      {"/interim", kWebGetMethodGet, 0, 200, "ok"},
      {"/interims", kWebGetMethodGet, kWebGetErrorHeaderCorrupt, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Result r = Fetch(c.path, c.method);
    EXPECT_EQ(r.code, c.code);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status);
    }
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Silence in the header and in the body ends with 961 and the phase, and
// so does a trickle that keeps renewing the time-out: a header beyond its
// deadline, a body below the minimum rate. Waiting costs little CPU. A
// time-out of 0 waits for a slow answer.
TEST_F(WebGetConnectionTest, TimeOutNamesThePhase) {
  WebGetConnection_SetTimeout(connection_, 1);
  struct Case {
    const char *path;
    int32_t phase;
  } cases[] = {
      {"/silentheader", kWebGetPhaseHeader},
      {"/silentbody", kWebGetPhaseBody},
      {"/trickleheader", kWebGetPhaseHeader},
      {"/tricklebody", kWebGetPhaseBody},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    double wall = Platform_GetTickSeconds(), cpu = processCpuSeconds();
    Result out = Fetch(c.path);
    EXPECT_EQ(out.code, kWebGetErrorTimeout);
    EXPECT_EQ(out.codeEx, c.phase);
    // The CPU used while waiting, against the wait: a busy machine only
    // lengthens the wait.
    EXPECT_LT(processCpuSeconds() - cpu, (Platform_GetTickSeconds() - wall) / 2);
  }
  WebGetConnection_SetTimeout(connection_, 0);
  Result slow = Fetch("/slow");
  EXPECT_EQ(slow.code, 0);
  EXPECT_EQ(slow.body, "aaaa");
}

// What goes out: the Host line, the percent-encoded target, the Connection
// line replacing the caller's, no proxy-only lines to 127.0.0.1, and a POST
// query sent once as the body behind a target without it.
TEST_F(WebGetConnectionTest, RequestAsWritten) {
  WebGetRequest *r = NewRequest(server_->Url("/echo?q=1"));
  char *block = nullptr;
  int size = 0;
  WebGetRequest_GetRequestHeaders(r, &block, &size);
  WebGet_SetHeader(block, size, "Connection", "close", 1);
  WebGet_SetHeader(block, size, "User-Agent", "caller", 1);
  Result get = Run(r);
  Class_ReleaseObject(&r);
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.body.rfind("GET /echo?q=1 HTTP/1.1\r\n", 0), 0u) << get.body;
  EXPECT_NE(get.body.find("Host: 127.0.0.1:" + std::to_string(server_->port) + "\r\n"),
            std::string::npos);
  EXPECT_NE(get.body.find("User-Agent: caller\r\n"), std::string::npos);
  EXPECT_NE(get.body.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(get.body.find("close"), std::string::npos);
  EXPECT_EQ(get.body.find("X-LDebug"), std::string::npos);

  // Behind a redirect the caller's lines go on; its credentials and cookies
  // only to the same scheme, host and port.
  FaultServer other;
  for (const std::string &to : {server_->Url("/echo"), other.Url("/echo")}) {
    WebGetRequest *moved = NewRequest(server_->Url("/redirect?to=" + to));
    WebGetRequest_GetRequestHeaders(moved, &block, &size);
    for (const char *name : {"X-Caller", "Authorization", "Cookie"})
      WebGet_SetHeader(block, size, name, "mine", 1);
    Result hop = Run(moved);
    Class_ReleaseObject(&moved);
    bool same = to == server_->Url("/echo");
    EXPECT_EQ(hop.code, 0) << to;
    EXPECT_NE(hop.body.find("X-Caller: mine\r\n"), std::string::npos) << hop.body;
    EXPECT_EQ(hop.body.find("Authorization: mine\r\n") != std::string::npos, same) << hop.body;
    EXPECT_EQ(hop.body.find("Cookie: mine\r\n") != std::string::npos, same) << hop.body;
  }

  Result post = Fetch("/echo?a=1&b=2", kWebGetMethodPost);
  EXPECT_EQ(post.code, 0);
  EXPECT_EQ(post.body.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << post.body;
  EXPECT_NE(post.body.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_EQ(post.body.substr(post.body.size() - 11), "\r\n\r\na=1&b=2");

  char target[64];
  ASSERT_EQ(WebGetConnection_FormatTarget("http://h/a b\x7f?x=\x01", 0, 0, target, 64), 1);
  EXPECT_STREQ(target, "/a%20b%7F?x=%01");
  ASSERT_EQ(WebGetConnection_FormatTarget("http://h", 0, 0, target, 64), 1);
  EXPECT_STREQ(target, "/");
}

// The header dumps of a logged connection show no credential, cookie or page
// token: neither the caller's nor the answer to a server's challenge.
TEST_F(WebGetConnectionTest, NoSecretInTheHeaderLog) {
  TestPrompter ui;
  ui.Script(R"({"username":"alice","password":"s3cret-pw"})");
  WebGetConnection_SetLogFlag(connection_, 1);
  TestLogCapture capture;
  WebGetRequest *r = NewRequest(server_->Url("/echo"));
  char *block = nullptr;
  int size = 0;
  WebGetRequest_GetRequestHeaders(r, &block, &size);
  WebGet_SetHeader(block, size, "Cookie", "session=c00kie-value", 1);
  WebGet_SetHeader(block, size, "X-Keelson-Token", "t0ken-value", 1);
  WebGet_SetHeader(block, size, "Proxy-Authorization", "Basic cHJveHk6cHdwcm94eQ==", 1);
  WebGetRequest_SetLogFlag(r, 1);
  WebGetRequest_SetCookie(r, "jar", "j4r-value", "", "127.0.0.1", 0);
  EXPECT_EQ(Run(r).code, 0);
  Class_ReleaseObject(&r);
  Result guarded = Fetch("/guarded");
  EXPECT_EQ(guarded.code, 0);
  EXPECT_EQ(guarded.body, "in");
  std::string log = capture.Take();
  EXPECT_NE(log.find("Authorization: (hidden)"), std::string::npos) << log;
  EXPECT_NE(log.find("Cookie: (hidden)"), std::string::npos) << log;
  for (const char *secret :
       {"s3cret", "YWxpY2U6czNjcmV0LXB3", "c00kie", "j4r", "t0ken", "cHJveHk6"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  WebGetConnection_SetLogFlag(connection_, 0);
}

// A caller's header line that does not fit the block fails with 966 and
// sends nothing.
TEST_F(WebGetConnectionTest, HeaderTooLongIsNotSent) {
  WebGetRequest *r = NewRequest(server_->Url("/echo"));
  char *block = nullptr;
  int size = 0;
  WebGetRequest_GetRequestHeaders(r, &block, &size);
  std::string value(8100, 'v');
  ASSERT_EQ(WebGet_SetHeader(block, size, "X-Long", value.c_str(), 0), 1);
  Result out = Run(r);
  Class_ReleaseObject(&r);
  EXPECT_EQ(out.code, kWebGetErrorHeaderLimit);
}

// Kept connections: several answers on one socket; an HTTP/1.0 answer
// without keep-alive is not kept (its server never reads again); a kept
// connection closed before the next answer gets one fresh try for GET, not
// for POST.
TEST_F(WebGetConnectionTest, KeptConnections) {
  for (int i = 0; i < 3; i++) EXPECT_EQ(Fetch("/ok?n=2").code, 0);
  EXPECT_EQ(Fetch("/http10").body, "hello");
  EXPECT_EQ(Fetch("/ok?n=1").code, 0);

  EXPECT_EQ(Fetch("/closenext").body, "first");
  Result again = Fetch("/ok?n=3");
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.body, "aaa");

  EXPECT_EQ(Fetch("/closenext").body, "first");
  Result post = Fetch("/ok?n=3", kWebGetMethodPost);
  EXPECT_EQ(post.code, kWebGetErrorHeaderIncomplete);
}

// A store answers a fresh document itself; one marked for revalidation goes
// out with If-Modified-Since and a 304 is answered from the store; a changed
// document replaces the stored one.
TEST_F(WebGetConnectionTest, ResponseCache) {
  WebGetCacheStore *store = nullptr;
  WebGetCache_OpenStore("connection", &store);
  auto fetch = [&](const char *path) {
    WebGetRequest *r = NewRequest(server_->Url(path));
    WebGetRequest_SetCacheStore(r, store);
    Result out = Run(r);
    Class_ReleaseObject(&r);
    EXPECT_EQ(out.code, 0) << path;
    EXPECT_EQ(out.status, 200) << path;
    return out.body;
  };
  const char *expected[][2] = {
      {"/fresh", "fresh-1"}, {"/fresh", "fresh-1"}, {"/doc", "doc-1"},
      {"/doc", "doc-1"},     {"/touch", "doc-1"},   {"/doc", "doc-2"},
      {"/doc", "doc-3"},     {"/doc", "doc-3"},
  };
  for (const auto &row : expected) EXPECT_EQ(fetch(row[0]), row[1]) << row[0];
  WebGetCacheStore_Release(&store);
  WebGetCache_ReleaseAll();
}

// A 403 makes the broker forget the credentials it gave for the server: the
// next challenge prompts again instead of reusing them.
TEST_F(WebGetConnectionTest, ForbiddenForgetsAnswers) {
  TestPrompter ui;
  ui.Script(R"({"username":"alice","password":"pw"})");
  EXPECT_EQ(Fetch("/guarded").body, "in");
  EXPECT_EQ(Fetch("/deny").status, 403);
  EXPECT_EQ(ui.Prompts().size(), 1u);
  // A new connection holds no credentials of its own: it asks the broker.
  WebGetConnection_Release(&connection_);
  WebGetConnection_Create(&connection_);
  ui.Script(R"({"username":"alice","password":"pw"})");
  EXPECT_EQ(Fetch("/guarded").body, "in");
  EXPECT_EQ(ui.Prompts().size(), 2u);
}

// A refused connect and a host that does not resolve.
TEST_F(WebGetConnectionTest, ConnectFailures) {
  int port = Test_FreeLoopbackPort();
  WebGetRequest *r = NewRequest("http://127.0.0.1:" + std::to_string(port) + "/");
  Result refused = Run(r);
  Class_ReleaseObject(&r);
  EXPECT_EQ(refused.code, kWebGetErrorSocket);
  EXPECT_EQ(refused.codeEx, 10061);
  r = NewRequest("http://no-such-host.invalid/");
  Result dns = Run(r);
  Class_ReleaseObject(&r);
  EXPECT_EQ(dns.code, kWebGetErrorDns);
}

// nginx with a 200 KiB file: two whole answers on one kept connection, then
// a 404 with its page.
TEST_F(WebGetConnectionTest, Nginx) {
  if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  FsFaultTempDir dir;
  std::string file(200 * 1024, '\0');
  for (size_t i = 0; i < file.size(); i++) file[i] = char('a' + i * 7 % 26);
  std::ofstream(dir / "f.bin", std::ios::binary) << file;
  int port = Test_FreeLoopbackPort();
  std::string p = dir.path();
  std::ofstream(dir / "nginx.conf")
      << (geteuid() == 0 ? "user root;\n" : "") << "daemon off; worker_processes 1; pid " << p
      << "/pid; error_log " << p << "/error.log;\nevents {}\nhttp { access_log off; "
      << "client_body_temp_path " << p << "; server { listen 127.0.0.1:" << port << "; root "
      << p << "; } }\n";
  PeerProcess nginx({"/usr/sbin/nginx", "-c", dir / "nginx.conf", "-p", p});
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(waitListening(port));
  WebGetRequest *first = NewRequest(base + "/f.bin");
  Result whole = Run(first);
  Class_ReleaseObject(&first);
  EXPECT_EQ(whole.code, 0);
  EXPECT_TRUE(whole.body == file);
  WebGetRequest *r = NewRequest(base + "/f.bin");
  Result second = Run(r);
  Class_ReleaseObject(&r);
  EXPECT_EQ(second.code, 0);
  EXPECT_TRUE(second.body == file);
  r = NewRequest(base + "/missing");
  Result missing = Run(r);
  Class_ReleaseObject(&r);
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("404"), std::string::npos);
}

std::vector<std::string> readLines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A kept plain socket never carries an https request: the https request to
// the same port opens a new connection that starts with a TLS record.
TEST_F(WebGetConnectionTest, KeptSocketServesOnlyItsScheme) {
  size_t before = readLines(server_->dir / "connections").size();
  EXPECT_EQ(Fetch("/ok?n=1").code, 0);
  WebGetConnection_SetTimeout(connection_, 1);
  WebGetRequest *r = NewRequest("https://127.0.0.1:" + std::to_string(server_->port) + "/ok?n=1");
  Result tls = Run(r);
  Class_ReleaseObject(&r);
  EXPECT_EQ(tls.code, kWebGetErrorTimeout);
  EXPECT_EQ(tls.codeEx, kWebGetPhaseHandshake);
  std::vector<std::string> lines = readLines(server_->dir / "connections");
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_EQ(lines[before], "474554");  // "GET"
  EXPECT_EQ(lines[before + 1].substr(0, 4), "1603");
}

// https to openssl s_server: the URL's host is checked against the
// certificate's names (DNS and IP addresses), its dates and its issuer. A
// failure keeps why in the request's cause, on whichever hop it came: an
// http URL redirected there too.
TEST_F(WebGetConnectionTest, TlsHostNames) {
  TlsSetup tls;
  std::string root = tls.root, vectors = tls.vectors;
  struct Case {
    const char *leaf, *host;
    bool anchored;
    int32_t code, codeEx;  // codeEx -1: any alert
    bool redirected;       // asked for behind the plain server's 302
  } cases[] = {
      {"rsa2048", "localhost", true, 0, 0, false},
      {"wildcard", "localhost", true, kWebGetErrorTls1, kTlsAlertBadCertificate, false},
      {"expired", "localhost", true, kWebGetErrorTls1, -1, false},
      {"rsa2048", "localhost", false, kWebGetErrorTls1, -1, false},
      {"rsa2048", "localhost", false, kWebGetErrorTls1, -1, true},
      {"iponly", "127.0.0.1", true, 0, 0, false},
      {"cnonly", "127.0.0.1", true, kWebGetErrorTls1, kTlsAlertBadCertificate, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " " + c.host);
    X509Anchors_ResetForTest(c.anchored ? root.c_str() : (vectors + "/tls_pki_p256_key.pem").c_str());
    int port = Test_FreeLoopbackPort();
    PeerProcess server(tls.Server(port, "", c.leaf));
    std::string url = "https://" + std::string(c.host) + ":" + std::to_string(port) +
                      "/tls_pki_root.pem";
    ASSERT_TRUE(waitListening(port));
    WebGetRequest *r = NewRequest(c.redirected ? server_->Url("/redirect?to=" + url) : url);
    Result out = Run(r);
    WebGetCause cause{};
    WebGetRequest_GetCause(r, &cause);
    TlsFailure failure{};
    EXPECT_EQ(WebGetCause_FindTls(&cause, out.code, out.codeEx, &failure), c.code != 0 ? 1 : 0);
    if (c.code != 0) {
      EXPECT_NE(int(failure.cause), int(TlsCause::Protocol)) << int(failure.cause);
    }
    Class_ReleaseObject(&r);
    EXPECT_EQ(out.code, c.code);
    if (c.codeEx >= 0) {
      EXPECT_EQ(out.codeEx, c.codeEx);
    } else {
      EXPECT_NE(out.codeEx, 0);
    }
    if (c.code == 0) {
      EXPECT_EQ(out.body.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    }
  }
}

// NTLM against a Python server that checks the authenticate message with
// python3-ntlm-auth: negotiate, challenge and authenticate on one kept
// connection after the user's answer.
TEST_F(WebGetConnectionTest, NtlmHandshake) {
  FaultServer ntlm("ntlm_server.py", {"alice", "Secret1"});
  ASSERT_GT(ntlm.port, 0);
  TestPrompter ui;
  ui.Script(R"({"username":"alice","password":"Secret1"})");
  Result out = FetchUrl(ntlm.Url("/"));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "ntlm ok alice");
  EXPECT_EQ(ui.Prompts().size(), 1u);
}

// The same handshake with a proxy that asks with 407 and answers itself.
TEST_F(WebGetConnectionTest, NtlmHandshakeWithAProxy) {
  FaultServer proxy("ntlm_server.py", {"alice", "Secret1", "proxy"});
  ASSERT_GT(proxy.port, 0);
  TestPrompter ui;
  ui.Script(R"({"username":"alice","password":"Secret1"})");
  Result out = FetchUrl("http://origin.invalid/", kWebGetMethodGet,
                        "127.0.0.1:" + std::to_string(proxy.port));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "ntlm ok alice");
  EXPECT_EQ(ui.Prompts().size(), 1u);
}

// Waits until the file holds text n times; false after the bound.
bool waitForText(const std::string &file, const std::string &text, int n = 1) {
  return Test_WaitUntil([&] {
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    int found = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) found++;
    return found >= n;
  }, kBoundMs);
}

// Through squid (one open port and two that ask for Basic and Digest
// credentials) and tinyproxy (BasicAuth): plain requests in absolute
// form, and https through a CONNECT tunnel whose TLS session checks the
// origin's name, not the proxy's.
TEST_F(WebGetConnectionTest, Proxies) {
  if (access("/usr/sbin/squid", X_OK) != 0 || access("/usr/bin/tinyproxy", X_OK) != 0)
    GTEST_SKIP() << "squid or tinyproxy is not installed";
  TlsSetup tls;
  WebGetConnection_SetTimeout(connection_, 10);
  FsFaultTempDir dir;
  std::string p = dir.path();
  int status = 0;
  Test_RunCommand("htpasswd -cb " + p + "/passwd bob pw2 2>&1", &status);
  chmod(p.c_str(), 0777);
  std::ofstream(dir / "digestpw") << "bob:pw2\n";
  Test_RunCommand("chmod a+r " + p + "/passwd " + p + "/digestpw", &status);
  int open = Test_FreeLoopbackPort(), guarded = Test_FreeLoopbackPort();
  int digest = Test_FreeLoopbackPort();
  std::ofstream(dir / "squid.conf")
      << "http_port 127.0.0.1:" << open << "\nhttp_port 127.0.0.1:" << guarded
      << "\nhttp_port 127.0.0.1:" << digest
      << "\npid_filename " << p << "/squid.pid\ncache_log " << p << "/cache.log\n"
      << "access_log none\ncache deny all\ncache_mem 1 MB\nshutdown_lifetime 0 seconds\n"
      << "pinger_enable off\ncoredump_dir " << p << "\nauth_param basic program "
      << "/usr/lib/squid/basic_ncsa_auth " << p << "/passwd\n"
      << "auth_param basic children 1 startup=1 idle=1\nauth_param basic realm squid\n"
      << "auth_param digest program /usr/lib/squid/digest_file_auth " << p << "/digestpw\n"
      << "auth_param digest children 1 startup=1 idle=1\nauth_param digest realm squidd\n"
      << "acl digestport localport " << digest << "\nauth_schemes digest digestport\n"
      << "auth_schemes basic all\nacl guarded localport " << guarded << " " << digest
      << "\nacl authed proxy_auth REQUIRED\n"
      << "http_access allow !guarded\nhttp_access allow authed\nhttp_access deny all\n";
  int tiny = Test_FreeLoopbackPort();
  std::ofstream(dir / "tinyproxy.conf")
      << (geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "") << "Port " << tiny
      << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 4\nAllow 127.0.0.1\n"
      << "BasicAuth bob pw2\nLogLevel Info\nLogFile \"" << p << "/tinyproxy.log\"\n";
  PeerProcess squid({"/usr/sbin/squid", "-N", "-f", dir / "squid.conf"});
  PeerProcess tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", dir / "tinyproxy.conf"});
  ASSERT_TRUE(waitForText(dir / "cache.log", "Accepting HTTP Socket connections", 3));
  int origin = Test_FreeLoopbackPort();
  // Its certificate names only "localhost" (as CN): the proxy's 127.0.0.1
  // would not pass.
  PeerProcess server(tls.Server(origin, "", "cnonly"));
  std::string secure = "https://localhost:" + std::to_string(origin) + "/tls_pki_root.pem";
  std::string plain = server_->Url("/ok?n=3");
  std::string squidOpen = "127.0.0.1:" + std::to_string(open);
  std::string squidGuarded = "127.0.0.1:" + std::to_string(guarded);
  std::string tinyGuarded = "127.0.0.1:" + std::to_string(tiny);
  TestPrompter ui;
  for (int i = 0; i < 3; i++) ui.Script(R"({"username":"bob","password":"pw2"})");

  Result out = FetchUrl(plain, kWebGetMethodGet, squidOpen);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.body, "aaa");
  ASSERT_TRUE(waitListening(origin));
  out = FetchUrl(secure, kWebGetMethodGet, squidOpen);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << out.status << out.body;

  out = FetchUrl(plain, kWebGetMethodGet, squidGuarded);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.body, "aaa");
  // The same URL through another proxy goes to that proxy, without the
  // answer given to the first.
  out = FetchUrl(plain, kWebGetMethodGet, "127.0.0.1:" + std::to_string(digest));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "aaa");
  out = FetchUrl(secure, kWebGetMethodGet, squidGuarded);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.body.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

  ASSERT_TRUE(waitListening(tiny));
  out = FetchUrl(plain, kWebGetMethodGet, tinyGuarded);
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.body, "aaa");
  ASSERT_EQ(ui.Prompts().size(), 3u);
  EXPECT_NE(ui.Prompts()[1].request.find("\"realm\":\"squidd\""), std::string::npos);
}

// gnutls-serv as the other TLS peer (not asking for a client certificate),
// with its own choice of version and with TLS 1.2 forced: its status page
// names the server name we sent.
TEST_F(WebGetConnectionTest, GnutlsServer) {
  if (access("/usr/bin/gnutls-serv", X_OK) != 0) GTEST_SKIP() << "gnutls-serv is not installed";
  TlsSetup tls;
  for (const char *priority : {"NORMAL", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}) {
    SCOPED_TRACE(priority);
    int port = Test_FreeLoopbackPort();
    PeerProcess server({"/usr/bin/gnutls-serv", "--http", "--disable-client-cert", "--priority",
                        priority, "-p", std::to_string(port), "--x509certfile",
                        tls.vectors + "/tls_pki_rsa2048_chain.pem", "--x509keyfile",
                        tls.vectors + "/tls_pki_rsa2048_key.pem"});
    ASSERT_TRUE(waitListening(port));
    Result out = FetchUrl("https://localhost:" + std::to_string(port) + "/");
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.body.find("Server Name: localhost"), std::string::npos) << out.body;
  }
}

// A server that asks for a client certificate: the user's PKCS#12 file is
// loaded and the request sent again on a new connection; after a cancelled
// prompt the handshake goes on with no certificate, which a server that only
// asks takes and one that requires it refuses, the cause naming its address.
TEST_F(WebGetConnectionTest, TlsClientCertificate) {
  TlsSetup tls;
  TestPrompter ui;
  struct Row {
    std::string answer;
    const char *verify;  // s_server's -Verify (required) or -verify (asked)
    int32_t code;
  } rows[] = {
      {"{\"certificatePath\":\"" + tls.vectors + "/pkcs12_rsa_sha1.p12\",\"password\":\"secret\"}",
       "-Verify", 0},
      {R"({"cancel":true})", "-Verify", kWebGetErrorTls1},
      {R"({"cancel":true})", "-verify", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.answer + " " + row.verify);
    ui.Script(row.answer);
    int port = Test_FreeLoopbackPort();
    PeerProcess server(
        tls.Server(port, std::string(row.verify) + " 1 -CAfile " + tls.vectors + "/pkcs12_ca.pem"));
    ASSERT_TRUE(waitListening(port));
    WebGetRequest *r = NewRequest("https://localhost:" + std::to_string(port) + "/tls_pki_root.pem");
    Result out = Run(r);
    WebGetCause cause{};
    WebGetRequest_GetCause(r, &cause);
    Class_ReleaseObject(&r);
    EXPECT_EQ(out.code, row.code);
    if (row.code != 0) {
      EXPECT_EQ(std::string(cause.declinedCertificate), "127.0.0.1:" + std::to_string(port));
    }
    WebGetConnection_Release(&connection_);
    WebGetConnection_Create(&connection_);
  }
  ASSERT_EQ(ui.Prompts().size(), 3u);
  EXPECT_NE(ui.Prompts()[0].request.find("clientcert"), std::string::npos);
}

// Apache with Basic and Digest (qop auth, the nonce count checked over
// several requests on one connection) behind the broker's
// prompts: a refused password prompts again with the attempt counted; a
// cancelled prompt ends with 972.
TEST_F(WebGetConnectionTest, ApacheAuthentication) {
  if (access("/usr/sbin/apache2", X_OK) != 0) GTEST_SKIP() << "apache2 is not installed";
  FsFaultTempDir dir;
  std::string p = dir.path();
  for (const char *area : {"basic", "digest", "other"}) {
    mkdir((dir / "www/").c_str(), 0755);
    mkdir((dir / "www/" + area).c_str(), 0755);
    std::ofstream(dir / "www/" + area + "/index.html") << "page " << area;
  }
  int status = 0;
  Test_RunCommand("htpasswd -cbB " + p + "/htpasswd alice pw 2>&1", &status);
  ASSERT_EQ(status, 0);
  std::string digest = Test_RunCommand(
      "printf 'alice:digest realm:pw' | md5sum | cut -d' ' -f1", &status);
  std::ofstream(dir / "htdigest") << "alice:digest realm:" << digest.substr(0, 32) << "\n";
  chmod(p.c_str(), 0755);
  Test_RunCommand("chmod -R a+rX " + p, &status);
  int port = Test_FreeLoopbackPort();
  std::string modules = "/usr/lib/apache2/modules/";
  std::ofstream conf(dir / "httpd.conf");
  conf << "ServerRoot " << p << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << port
       << "\nPidFile " << p << "/pid\nErrorLog " << p << "/error.log\n";
  for (const char *m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                        "auth_basic", "auth_digest"})
    conf << "LoadModule " << m << "_module " << modules << "mod_" << m << ".so\n";
  if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  conf << "StartServers 1\nServerLimit 1\nThreadLimit 4\nThreadsPerChild 4\n"
       << "MaxRequestWorkers 4\nDocumentRoot " << p << "/www\n"
       << "<Location /basic>\nAuthType Basic\nAuthName \"basic realm\"\nAuthUserFile " << p
       << "/htpasswd\nRequire valid-user\n</Location>\n"
       << "<Location /digest>\nAuthType Digest\nAuthName \"digest realm\"\nAuthDigestDomain "
       << "/digest/\nAuthDigestNcCheck On\nAuthUserFile " << p
       << "/htdigest\nRequire valid-user\n</Location>\n"
       << "<Location /other>\nAuthType Basic\nAuthName \"other realm\"\nAuthUserFile " << p
       << "/htpasswd\nRequire valid-user\n</Location>\n";
  conf.close();
  PeerProcess apache({"/usr/sbin/apache2", "-f", dir / "httpd.conf", "-DFOREGROUND"});
  // Ready once it says so: polling a port nobody holds yet can meet a
  // connection to itself.
  ASSERT_TRUE(Test_WaitUntil([&] {
    return Test_RunCommand("cat " + p + "/error.log 2>/dev/null", &status).find("resuming") !=
           std::string::npos;
  }, kBoundMs));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Result out;
  TestPrompter ui;
  ui.Script(R"({"username":"alice","password":"wrong"})");
  ui.Script(R"({"username":"alice","password":"pw"})");
  out = FetchUrl(base + "/basic/index.html");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.body, "page basic");
  ASSERT_EQ(ui.Prompts().size(), 2u);
  EXPECT_NE(ui.Prompts()[1].request.find("\"attempt\":1"), std::string::npos);

  ui.Script(R"({"username":"alice","password":"pw"})");
  for (int i = 0; i < 3; i++) {
    Result d = FetchUrl(base + "/digest/index.html");
    EXPECT_EQ(d.code, 0);
    EXPECT_EQ(d.body, "page digest");
  }

  ui.Script(R"({"cancel":true})");
  Result cancelled = FetchUrl(base + "/other/index.html");
  EXPECT_EQ(cancelled.code, kWebGetErrorAuthRequestCancel);
}

// Hostile answers (tests/hostileserver.py): valid ones must arrive whole,
// mutated ones must fail with a code; every request ends within its time-out
// and the tracked memory comes back. Four threads each drive their own
// connection with RunUntilComplete.
class WebGetConnectionThreaded : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    AsyncFile_Init();
    WebGet_AddWhitelistHost("127.0.0.1");
  }
  void TearDown() override {
    AsyncFile_Shutdown();
    NetTest::TearDown();
  }
};

struct HostileCase {
  std::string path;
  bool valid;
  std::string body;
};

struct HostileWorker {
  int port = 0;
  std::vector<HostileCase> cases;
  std::vector<std::string> failures;
};

int hostileWorker(void *context) {
  auto *w = static_cast<HostileWorker *>(context);
  WebGetConnection *c = nullptr;
  WebGetConnection_Create(&c);
  WebGetConnection_SetTimeout(c, 1);
  WebGetConnection_SetReportErrors(c, 0);
  for (const HostileCase &h : w->cases) {
    WebGetRequest *r = nullptr;
    WebGetRequest_Create(&r);
    std::string url = "http://127.0.0.1:" + std::to_string(w->port) + h.path;
    WebGetRequest_SetUrl(r, url.c_str(), 0);
    WebGetConnection_QueueRequest(c, r);
    WebGetConnection_RunUntilComplete(c, r);
    int32_t code = -1, codeEx = 0;
    WebGetRequest_GetError(r, &code, &codeEx);
    const uint8_t *data = nullptr;
    int64_t length = 0;
    WebGetRequest_GetMemoryOutput(r, &data, &length);
    std::string body(reinterpret_cast<const char *>(data), size_t(length));
    bool done = WebGetRequest_IsComplete(r) != 0;
    if (!done || (h.valid && (code != 0 || body != h.body)) || (!h.valid && code == 0))
      w->failures.push_back(h.path + " done " + std::to_string(done) + " code " +
                            std::to_string(code) + " body " + std::to_string(body.size()));
    Class_ReleaseObject(&r);
  }
  WebGetConnection_Release(&c);
  return 0;
}

TEST_F(WebGetConnectionThreaded, HostileServer) {
  FaultServer server("hostileserver.py");
  ASSERT_GT(server.port, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  int perThread = 25;
#else
  int perThread = 50;
#endif
  // scripts/webget_hostile_soak.sh asks for more.
  if (const char *soak = getenv("KEELSON_HOSTILE_REQUESTS"); soak && atoi(soak) > 0)
    perThread = (atoi(soak) + 3) / 4;
  const char *valid[] = {"ok", "chunked", "lf", "pause"};
  const char *mutated[] = {"cut", "garbage", "short", "long", "close",
                           "gzipbad", "badchunk", "bigheader", "hang"};
  std::mt19937 random(4040);
  HostileWorker workers[4];
  for (HostileWorker &w : workers) {
    w.port = server.port;
    for (int i = 0; i < perThread; i++) {
      int length = int(random() % 5000);
      int cut = 1 + int(random() % 200);
      bool isValid = random() % 2 == 0;
      std::string mode = isValid ? valid[random() % 4] : mutated[random() % 9];
      // A hang outlasts the 1 s time-out; a pause stays well under it.
      int pause = mode == "hang" ? 1500 : int(random() % 200);
      if (mode == "hang" && random() % 4 != 0) mode = "close";
      std::string body;
      for (int k = 0; k < length; k++) body += char('a' + k % 10);
      w.cases.push_back({"/" + mode + "/" + std::to_string(length) + "/" + std::to_string(cut) +
                             "/" + std::to_string(pause),
                         isValid, body});
    }
  }
  int64_t countBefore = 0, bytesBefore = 0;
  NetTest_Pump();
  Mem_GetUsage(&countBefore, &bytesBefore);
  Thread *threads[4] = {};
  for (int i = 0; i < 4; i++) Thread_Start(&threads[i], &workers[i], hostileWorker);
  for (Thread *&t : threads) {
    EXPECT_TRUE(NetTest_PumpUntil([&] { return Thread_Join(0, &t) == 1; }, 120000));
  }
  for (const HostileWorker &w : workers)
    for (const std::string &f : w.failures) ADD_FAILURE() << f;
  NetTest_PumpUntil([] { return false; }, 100);
  int64_t countAfter = 0, bytesAfter = 0;
  Mem_GetUsage(&countAfter, &bytesAfter);
  EXPECT_EQ(countAfter, countBefore);
  EXPECT_EQ(bytesAfter, bytesBefore);
}

}  // namespace

// Requests still queued when their connection goes end Done, and their
// owners hear of it through the phase callback.
TEST_F(WebGetConnectionTest, DroppedQueueTellsItsOwners) {
  int heard = 0;
  auto onPhase = [](WebGetRequest *, void *context) {
    ++*static_cast<int *>(context);
    return 1;
  };
  std::vector<WebGetRequest *> rs;
  for (int i = 0; i < 3; i++) {
    rs.push_back(NewRequest(server_->Url("/ok")));
    WebGetRequest_SetPhaseCallback(rs.back(), nullptr, &heard, onPhase);
    WebGetConnection_QueueRequest(connection_, rs.back());
  }
  WebGetConnection_Release(&connection_);
  EXPECT_EQ(heard, 3);
  for (WebGetRequest *r : rs) {
    EXPECT_EQ(WebGetRequest_GetPhase(r), kWebGetPhaseDone);
    Class_ReleaseObject(&r);
  }
}

// Servers that close after each answer: python3 -m http.server (HTTP/1.0)
// and nginx with keep-alive off, plain and over TLS. The sink stalls on its
// first bytes, so the whole rest of the answer and the close are read while
// the buffers are full (under TLS, records wait undeciphered behind a full
// stream): the body still arrives whole.
TEST_F(WebGetConnectionTest, CloseAfterTheAnswerKeepsTheBody) {
  if (!NginxPeer::Available()) GTEST_SKIP() << "nginx is not installed";
  TlsSetup tls;
  std::string chain = tls.vectors + "/tls_pki_rsa2048_chain.pem";
  std::string key = tls.vectors + "/tls_pki_rsa2048_key.pem";
  NginxPeer plain("keepalive_timeout 0;");
  NginxPeer secure("keepalive_timeout 0; ssl_certificate " + chain + "; ssl_certificate_key " +
                       key + ";",
                   "ssl");
  std::string file(3 << 19, '\0');
  for (size_t i = 0; i < file.size(); i++) file[i] = char(i * 7 % 251);
  for (WebPeer *peer : {static_cast<WebPeer *>(&plain), static_cast<WebPeer *>(&secure)})
    std::ofstream(peer->dir / "piece.bin", std::ios::binary) << file;
  int port = Test_FreeLoopbackPort();
  PeerProcess python({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "-d",
                      plain.dir.path(), std::to_string(port)});
  ASSERT_TRUE(plain.Ready() && secure.Ready() && waitListening(port));
  std::string https = "https://localhost:" + std::to_string(secure.port) + "/piece.bin";
  struct Case {
    std::string url;
    uint64_t first, last;  // 0, 0: the whole file
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/piece.bin", 0, 0},
      {plain.Url("/piece.bin"), 1000, (1 << 20) + 999},
      {https, 0, 0},
      {https, 1000, (1 << 20) + 999},
  };
  auto slowSink = [](WebGetRequest *, void *context, const void *data, int64_t length,
                     int64_t *written) {
    auto *body = static_cast<std::string *>(context);
    if (body->empty()) usleep(200000);
    body->append(static_cast<const char *>(data), size_t(length));
    *written = length;
    return 1;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.first));
    std::string body;
    WebGetRequest *r = NewRequest(c.url);
    WebGetRequest_SetWriteCallback(r, nullptr, &body, slowSink);
    if (c.last != 0) WebGetRequest_SetRange(r, c.first, c.last);
    Result out = Run(r);
    Class_ReleaseObject(&r);
    EXPECT_EQ(out.code, 0) << out.codeEx;
    std::string expected = c.last != 0 ? file.substr(c.first, c.last - c.first + 1) : file;
    EXPECT_TRUE(body == expected) << body.size();
  }
}

// A peer that writes each whole answer and closes at once, plain and over
// TLS, in the three ways a body ends (its length, its last chunk, the
// close). Once the first body bytes are taken, the pump pauses until the
// peer's close has been read (or 400 ms have passed): the rest of the
// answer then waits in the buffers, under TLS partly as records not yet
// deciphered, when the close is seen. The body still arrives whole: within
// the receive window, which the paused reader's buffers keep to, and with a
// window past every queue, when the close meets more than one round takes.
TEST_F(WebGetConnectionTest, AnswerWrittenWithTheCloseArrivesWhole) {
  TlsSetup tls;
  FaultServer plain("closingpeer.py");
  FaultServer secure("closingpeer.py", {tls.vectors + "/tls_pki_rsa2048_chain.pem",
                                        tls.vectors + "/tls_pki_rsa2048_key.pem"});
  ASSERT_TRUE(plain.port > 0 && secure.port > 0);
  constexpr int kBytes = 3 << 19;
  std::string file(kBytes, '\0');
  for (size_t i = 0; i < file.size(); i++) file[i] = char(i % 251);
  auto sink = [](WebGetRequest *, void *context, const void *data, int64_t length,
                 int64_t *written) {
    static_cast<std::string *>(context)->append(static_cast<const char *>(data), size_t(length));
    *written = length;
    return 1;
  };
  auto held = [&] {
    DupStream *received = connection_->tlsActive.load() ? Tls_GetTransportStream(connection_->tls)
                                                        : connection_->transport;
    int32_t http = 0, bytes = 0;
    DupStream_GetInboundLength(connection_->http, &http);
    DupStream_GetInboundLength(received, &bytes);
    return http + bytes;
  };
  for (int32_t window : {kWebGetReceiveWindowBytes, 64 << 20}) {
    for (const char *shape : {"length", "chunked", "close"}) {
      for (bool secured : {false, true}) {
        std::string url = (secured ? "https://localhost:" + std::to_string(secure.port)
                                   : "http://127.0.0.1:" + std::to_string(plain.port)) +
                          "/" + shape + "/" + std::to_string(kBytes);
        SCOPED_TRACE(url + " window " + std::to_string(window));
        WebGetConnection_SetReceiveWindowForTest(connection_, window);
        std::string body;
        WebGetRequest *r = NewRequest(url);
        WebGetRequest_SetWriteCallback(r, nullptr, &body, sink);
        WebGetConnection_QueueRequest(connection_, r);
        bool paused = false;
        EXPECT_TRUE(NetTest_PumpUntil([&] {
          if (!body.empty() && !paused) {
            paused = true;
            Test_WaitUntil([&] { return AsyncSocket_IsConnected(connection_->socket) == 0; }, 400);
            // Beyond the window, at most what one read's records decipher to.
            if (window == kWebGetReceiveWindowBytes) {
              EXPECT_LE(held(), window + (64 << 10));
            }
          }
          return WebGetRequest_IsComplete(r) != 0;
        }, kBoundMs));
        int32_t code = 0, codeEx = 0;
        WebGetRequest_GetError(r, &code, &codeEx);
        Class_ReleaseObject(&r);
        EXPECT_EQ(code, 0) << codeEx;
        EXPECT_TRUE(body == file) << body.size();
      }
    }
  }
}
