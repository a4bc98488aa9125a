// The command's error lines and which failures end a sync at once.
#include "host/errorline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/repository.h"
#include "core/net/webget.h"
#include "core/security/tls1.h"
#include "host/repositoryrunner.h"

namespace {

// The line for error as the command "myapp" prints it.
std::string Describe(const RepositoryError &error, const ErrorLineFacts *facts) {
  char line[kErrorLineBytes];
  ErrorLine_Describe("myapp", &error, facts, line, int(sizeof line));
  return line;
}

// The line names the item and the URL without credentials or query, the
// cause in words (platform errors in the system's words), the hint that
// names the key or file to change, and the code last.
TEST(ErrorLine, DescribesItemUrlCauseAndCode) {
  const ErrorLineFacts facts{"content", "/etc/app.json", "a.bin, b.bin",
                             "StorageDecrypt https://h/p/", nullptr, nullptr, 0};
  const ErrorLineFacts proxy{nullptr, nullptr, nullptr, "webgetproxy 127.0.0.1:18129", nullptr,
                             "office", 0};
  const ErrorLineFacts server{nullptr, nullptr, nullptr, "WebGetServer h:443", nullptr, "", 1};
  const ErrorLineFacts decrypt{nullptr, nullptr, nullptr, "storagedecrypt https://h/p/", nullptr,
                               "", 1};
  struct Row {
    RepositoryError error;
    const ErrorLineFacts *facts;
    const char *line;
  } rows[] = {
      {{2, -1, 0, 1, 953, 10054, 3, 0, 0,
        "https://user:secret@127.0.0.1:8443/catalog/v2.json?t=1#x"},
       nullptr,
       "keelson: myapp: catalog https://127.0.0.1:8443/catalog/v2.json: connection reset by peer "
       "(953)"},
      {{2, -1, 0, 1, 953, 10061, 3, 0, 0, "https://127.0.0.1:8443/catalog/v2.json"},
       nullptr,
       "keelson: myapp: catalog https://127.0.0.1:8443/catalog/v2.json: connection refused (953)"},
      {{6, 12, 0, 1, 503, 0, 4, 0, 0, "http://127.0.0.1/pieces/ab.varnopiece"},
       nullptr,
       "keelson: myapp: piece 12 http://127.0.0.1/pieces/ab.varnopiece: server answered 503 "
       "service unavailable (503)"},
      {{5, 3, 0, 3, 964, 112, 4, 0, 0, ""}, nullptr,
       "keelson: myapp: piece 3: no space left on device (964)"},
      {{5, 3, 0, 3, 964, 19, 4, 0, 0, ""}, nullptr,
       "keelson: myapp: piece 3: read-only file system (964)"},
      {{8, 7, 0, 4, 964, 5, 4, 0, 0, ""}, nullptr,
       "keelson: myapp: clean-up item 7: permission denied (964)"},
      {{5, 3, 0, 3, 964, 31, 4, 0, 0, ""}, nullptr,
       "keelson: myapp: piece 3: system error 31 (964)"},
      // A file's completion is no piece: the file alone is named.
      {{5, -1, 0, 3, 964, 5, 4, 0, 0, "/srv/app/a.bin"}, nullptr,
       "keelson: myapp: /srv/app/a.bin: permission denied (964)"},
      {{1, -1, 0, 1, 961, 9, 3, 0, 0, "https://h/alias.json"}, nullptr,
       "keelson: myapp: alias https://h/alias.json: timed out waiting for the header (961)"},
      {{4, -1, 0, 1, 962, 0, 3, 0, 0, "https://h/meta/v1.json"}, nullptr,
       "keelson: myapp: metafile https://h/meta/v1.json: connection closed before the whole body "
       "arrived (962)"},
      {{1, -1, 0, 1, 950, 0, 3, 0, 0, "/relative?q"}, nullptr,
       "keelson: myapp: alias /relative: cannot connect (950)"},
      // The hints.
      {{1, -1, 0, 1, 963, 0, 3, 0, 0, "https://127.0.0.1:8443/alias.json"}, &facts,
       "keelson: myapp: alias https://127.0.0.1:8443/alias.json: host 127.0.0.1 is not in "
       "webGet.whitelist of the application file (--app=/etc/app.json) (963)"},
      {{1, -1, 0, 1, 963, 0, 3, 0, 0, "https://h:1/a"}, nullptr,
       "keelson: myapp: alias https://h:1/a: host h is not in webGet.whitelist of the "
       "application file (--app=FILE) (963)"},
      {{1, -1, 0, 1, 963, 0, 3, 0, 0, "http://[::1]:8080/alias.json"}, nullptr,
       "keelson: myapp: alias http://[::1]:8080/alias.json: IPv6 addresses are not supported; "
       "give a host name or an IPv4 address (963)"},
      {{1, -1, 0, 1, 983, 1, 3, 0, 0, "http://h/a"}, nullptr,
       "keelson: myapp: alias http://h/a: redirect Location longer than 4094 bytes (983)"},
      {{6, 2, 0, 1, 983, 0, 3, 0, 0, "http://h/p/2"}, nullptr,
       "keelson: myapp: piece 2 http://h/p/2: redirect without a Location header (983)"},
      {{2, -1, 0, 1, 987, 9, 3, 0, 0, "http://h/c.json"}, &facts,
       "keelson: myapp: catalog http://h/c.json: catalog is not signed; documents fetched over "
       "http must be signed (987)"},
      {{2, -1, 0, 1, 987, 9, 3, 0, 0, "https://h/c.json"}, &facts,
       "keelson: myapp: catalog https://h/c.json: catalog is not signed; documents must be "
       "signed (987)"},
      {{1, -1, 0, 1, 987, 10, 3, 0, 0, "https://h/a"}, &facts,
       "keelson: myapp: alias https://h/a: signature does not verify with key store content "
       "(certStore), or the document is not valid now (exp, nbf) (987)"},
      {{1, -1, 0, 1, 987, 10, 3, 0, 0, "https://h/a"}, nullptr,
       "keelson: myapp: alias https://h/a: signature does not verify with key store app "
       "(certStore), or the document is not valid now (exp, nbf) (987)"},
      {{1, -1, 0, 1, 987, 12, 3, 0, 0, "https://h/a"}, &facts,
       "keelson: myapp: alias https://h/a: the token's header part is over its limit of 65536 "
       "bytes (987)"},
      {{4, -1, 0, 1, 987, 100, 3, 0, 0, "http://h/meta/v1.json"}, &facts,
       "keelson: myapp: metafile http://h/meta/v1.json: corrupt document (only a signed token "
       "and a line end may come) (987)"},
      {{6, 2, 0, 1, 978, 0, 3, 0, 0, "http://h/v1/game.bin"}, &facts,
       "keelson: myapp: piece 2 http://h/v1/game.bin: the server ignores Range requests; use an "
       "httpPiece remote or a server that serves ranges (978)"},
      {{6, 4, 0, 1, 979, 0, 3, 0, 0, "http://h/p/4"}, &facts,
       "keelson: myapp: piece 4 http://h/p/4: digest mismatch in a.bin, b.bin (979)"},
      {{6, 4, 0, 1, 968, 2, 3, 0, 0, "http://h/p/4"}, &facts,
       "keelson: myapp: piece 4 http://h/p/4: the server sent the data under Content-Encoding "
       "gzip where identity was asked for; serve these files without a content coding (968)"},
      {{6, 4, 0, 1, 404, 0, 3, 0, 0, "http://h/p/4?sig=x"}, &facts,
       "keelson: myapp: piece 4 http://h/p/4: server answered 404 object not found (404)"},
      {{6, 5, 0, 1, 989, 9, 3, 0, 0, "https://h/p/v1/5.varnopiece"}, &facts,
       "keelson: myapp: piece 5 https://h/p/v1/5.varnopiece: no password given: no credentials "
       "for StorageDecrypt https://h/p/ (989)"},
      {{6, 5, 0, 1, 989, 9, 3, 0, 0, "https://h/p/v1/5.varnopiece"}, &decrypt,
       "keelson: myapp: piece 5 https://h/p/v1/5.varnopiece: the password given does not "
       "decrypt the pieces: correct {\"filter\": \"StorageDecrypt\", \"host\": \"https://h/p/\", "
       "\"password\": ...} in the --credentials file (989)"},
      {{1, -1, 0, 1, 972, 0, 3, 0, 0, "http://h:81/alias.json"}, &proxy,
       "keelson: myapp: alias http://h:81/alias.json: the proxy 127.0.0.1:18129 asks for a "
       "password (realm \"office\"): add {\"filter\": \"WebGetProxy\", \"host\": "
       "\"127.0.0.1:18129\", \"realm\": \"office\", ...} to the --credentials file (972)"},
      {{6, 3, 0, 1, 972, 0, 3, 0, 0, "https://h/p/3"}, &server,
       "keelson: myapp: piece 3 https://h/p/3: the server h:443 refused the password given: "
       "correct {\"filter\": \"WebGetServer\", \"host\": \"h:443\", ...} in the "
       "--credentials file (972)"},
      {{1, -1, 0, 1, 972, 0, 3, 0, 0, "http://h/a"}, nullptr,
       "keelson: myapp: alias http://h/a: authentication request cancelled (972)"},
      {{9, -1, 0, 5, 986, 0, 3, 0, 0, ""}, &facts,
       "keelson: myapp: configuration: the configuration cannot be used (--debug tells why) "
       "(986)"},
  };
  for (const Row &row : rows) EXPECT_EQ(Describe(row.error, row.facts), row.line);
}

// A failure whose cause names its proxy names the proxy, not the content
// server, and only for the code and extra code the cause was kept with.
TEST(ErrorLine, ProxyFailuresNameTheProxy) {
  struct Row {
    RepositoryError error;
    WebGetProxyFailure proxy;  // proxy, code, codeEx, refused
    const char *line;
  } rows[] = {
      {{1, -1, 0, 1, 953, 10061, 3, 0, 0, "http://vm:18481/alias.json"},
       {"127.0.0.1:3128", 953, 10061, 0},
       "keelson: myapp: alias http://vm:18481/alias.json (via proxy 127.0.0.1:3128: connection "
       "refused) (953)"},
      {{2, -1, 0, 1, 951, 0, 3, 0, 0, "http://vm:18481/catalog.json"},
       {"noproxy.invalid:3128", 951, 0, 0},
       "keelson: myapp: catalog http://vm:18481/catalog.json (via proxy noproxy.invalid:3128: "
       "host name not found) (951)"},
      {{1, -1, 0, 1, 403, 0, 3, 0, 0, "https://vm/alias.json?t=1"},
       {"127.0.0.1:3128", 403, 0, 1},
       "keelson: myapp: alias https://vm/alias.json (via proxy 127.0.0.1:3128: refused the tunnel "
       "with 403 forbidden) (403)"},
      {{6, 1, 0, 1, 961, 9, 3, 0, 0, "http://vm/p/1"},
       {"127.0.0.1:3128", 961, 9, 0},
       "keelson: myapp: piece 1 http://vm/p/1 (via proxy 127.0.0.1:3128: timed out waiting for "
       "the header) (961)"},
      // Another failure than the one kept is the server's.
      {{6, 2, 0, 1, 503, 0, 3, 0, 0, "http://vm/p/2"},
       {"127.0.0.1:3128", 953, 10054, 0},
       "keelson: myapp: piece 2 http://vm/p/2: server answered 503 service unavailable (503)"},
      // The retry went direct and failed alike.
      {{6, 3, 0, 1, 953, 10054, 3, 0, 0, "http://vm/p/3"},
       {"", 953, 10054, 0},
       "keelson: myapp: piece 3 http://vm/p/3: connection reset by peer (953)"},
      {{6, 4, 0, 1, 404, 0, 3, 0, 0, "http://vm/p/4"},
       {"", 404, 0, 0},
       "keelson: myapp: piece 4 http://vm/p/4: server answered 404 object not found (404)"},
  };
  for (Row &row : rows) {
    row.error.cause.proxy = row.proxy;
    EXPECT_EQ(Describe(row.error, nullptr), row.line);
  }
}

// Permanent: retrying cannot help. Everything else is worth the policy's
// retries.
TEST(RepositoryRunner, PermanentErrorsEndTheRun) {
  struct Row {
    int32_t source, code, codeEx, delta;
    int permanent;
  } rows[] = {
      {9, 986, 0, 0, 1},   {1, 404, 0, 0, 1},   {2, 403, 0, 0, 1},    {4, 410, 0, 0, 1},
      {6, 404, 0, 0, 1},   {6, 404, 0, 1, 0},   {5, 404, 0, 0, 0},    {8, 404, 0, 0, 0},
      {1, 408, 0, 0, 0},   {6, 429, 0, 0, 0},   {1, 500, 0, 0, 0},    {6, 503, 0, 0, 0},
      {1, 963, 0, 0, 1},   {6, 978, 0, 0, 1},   {2, 987, 10, 0, 1},   {2, 987, 9, 0, 1},
      {2, 987, 3, 0, 0},   {5, 964, 5, 0, 1},   {5, 964, 19, 0, 1},   {5, 964, 112, 0, 1},
      {5, 964, 32, 0, 0},  {6, 953, 10054, 0, 0}, {6, 962, 0, 0, 0},  {6, 961, 11, 0, 0},
      {6, 979, 0, 0, 0},   {2, 976, 0, 0, 1},   {6, 989, 9, 0, 0},    {1, 972, 0, 0, 1},
      {4, 987, 100, 0, 1}, {1, 983, 1, 0, 1}, {1, 976, 0, 0, 1},  {4, 976, 0, 0, 1},
      {5, 964, 183, 0, 1}, {8, 964, 80, 0, 1}, {6, 964, 183, 0, 0}, {5, 964, 4, 0, 0},
      {6, 968, 2, 0, 1},   {2, 976, 1, 0, 1},     {1, 987, 12, 0, 1},
  };
  for (const Row &row : rows) {
    RepositoryError error{row.source, 0, 0, 1, row.code, row.codeEx, 3, 0, row.delta, ""};
    EXPECT_EQ(RepositoryRunner_IsPermanent(&error), row.permanent)
        << row.source << " " << row.code << " " << row.codeEx << " " << row.delta;
  }
}

// An item's window is the sum of its own retry delays, not the time since
// the start: a late fault of a long run gets its retry, one item that keeps
// failing ends the run. Each row is one failure, in the order met.
TEST(RepositoryRunner, RetryTimeCountsFromTheItemsFirstFailure) {
  struct Row {
    const char *what;
    double seconds;  // the window
    struct Failure {
      int32_t source, index;
      double at, retryAt;
      int admitted;
    } failures[5];
  } rows[] = {
      {"a late fault of a long run", 20, {{6, 31, 16, 31, 1}}},
      {"a server that stays down", 120,
       {{1, 0, 0, 15, 1}, {1, 0, 15, 45, 1}, {1, 0, 45, 105, 1}, {1, 0, 105, 225, 0}}},
      {"three documents failing once each", 20,
       {{1, 0, 0, 15, 1}, {2, 0, 15, 30, 1}, {3, 0, 30, 45, 1}}},
      {"one piece index of two storages", 20,
       {{6, 4, 0, 15, 1}, {5, 4, 10, 25, 1}, {6, 4, 15, 45, 0}}},
      {"a window of 0", 0, {{1, 0, 0, 15, 0}}},
      // Waiting for a request slot after a retry fell due does not count.
      {"a piece that waited for a slot between its retries", 60,
       {{6, 7, 0, 15, 1}, {6, 7, 40, 70, 1}, {6, 7, 90, 150, 0}}},
  };
  for (const Row &row : rows) {
    RetryWindow window;
    window.seconds = row.seconds;
    for (const Row::Failure &f : row.failures) {
      if (f.retryAt == 0) break;
      RepositoryError error{f.source, f.index, 0, 1, 503, 0, 3, f.retryAt, 0, ""};
      EXPECT_EQ(RetryWindow_Admits(&window, &error, f.at), f.admitted)
          << row.what << ": source " << f.source << " at " << f.at;
    }
  }
}

// A TLS failure (971 with the alert) says why when its cause tells: the
// certificate's faults and a handshake the server
// refused end the run at once, and an untrusted certificate names the pin;
// anything else, and a 971 whose alert is not the cause's, is retried.
TEST(ErrorLine, TlsFailuresSayWhyAndWhichEndTheRun) {
  const ErrorLineFacts facts{"content", "/etc/app.json", nullptr, nullptr, nullptr, nullptr, 0};
  const char *url = "https://127.0.0.1:8443/alias.json";
  const std::string head = "keelson: myapp: alias https://127.0.0.1:8443/alias.json: ";
  struct Row {
    TlsFailure noted;  // alert 0: nothing noted
    int32_t codeEx;
    int permanent;
    std::string cause;
  };
  std::vector<Row> rows = {
      {{42, TlsCause::SelfSigned, 0}, 42, 1,
       "the server's certificate is not trusted: it is self-signed; pin it in "
       "\"thumbprintStores\" of the application file (--app=/etc/app.json)"},
      {{42, TlsCause::UnknownIssuer, 0}, 42, 1,
       "the server's certificate is not trusted: its issuer is unknown; pin it in "
       "\"thumbprintStores\" of the application file (--app=/etc/app.json)"},
      {{42, TlsCause::Expired, 0}, 42, 1, "the server's certificate has expired"},
      {{42, TlsCause::NotYetValid, 0}, 42, 1, "the server's certificate is not valid yet"},
      {{42, TlsCause::Invalid, 0}, 42, 1, "the server's certificate does not verify"},
      {{42, TlsCause::NameMismatch, 0}, 42, 1,
       "the server's certificate is issued for another name than the host"},
      {{42, TlsCause::KeyUnfit, 0}, 42, 0,
       "the server's certificate key does not fit the cipher suite it chose"},
      {{70, TlsCause::Version, 0}, 70, 1,
       "the server refused the handshake: no common protocol version"},
      {{20, TlsCause::Ended, 1}, 20, 0, "the server ended the TLS session: bad record MAC"},
      {{20, TlsCause::Record, 0}, 20, 0,
       "a TLS record from the server could not be read (bad record MAC)"},
      {{40, TlsCause::Protocol, 0}, 40, 0, "TLS handshake failed (handshake failure)"},
      {{40, TlsCause::PlainHttp, 0}, 40, 1,
       "the server answered plain HTTP: use an http:// URL for this port"},
      {{42, TlsCause::Unusable, 0}, 42, 1,
       "the server's certificate cannot be used: its key is too weak (RSA below 1024 bits) or "
       "its form is not read"},
      {{42, TlsCause::SelfSigned, 0}, 40, 0, "TLS failure"},
      {{0, TlsCause::None, 0}, 42, 0, "TLS failure"},
  };
  // The alert the server refused the handshake with, by name.
  const struct { int32_t alert; int permanent; const char *name; } refusals[] = {
      {40, 1, "handshake failure (no common protocol version or cipher suite)"},
      {42, 1, "bad certificate"},  {46, 1, "certificate unknown"}, {48, 1, "unknown CA"},
      {49, 1, "access denied"},    {70, 1, "protocol version (no common protocol version)"},
      {71, 1, "insufficient security (no common cipher suite)"},
      {47, 0, "illegal parameter"}, {80, 0, "internal error"},      {41, 0, "alert 41"},
  };
  for (const auto &r : refusals) {
    rows.push_back({{r.alert, TlsCause::Alert, 1}, r.alert, r.permanent,
                    std::string("the server refused the handshake: ") + r.name});
  }
  for (const Row &row : rows) {
    RepositoryError error{1, -1, 0, 1, 971, row.codeEx, 3, 0, 0, url};
    error.cause.hasTls = row.noted.alert != 0;
    error.cause.tls = row.noted;
    EXPECT_EQ(Describe(error, &facts), head + row.cause + " (971)");
    EXPECT_EQ(RepositoryRunner_IsPermanent(&error), row.permanent) << row.cause;
  }
}

}  // namespace
