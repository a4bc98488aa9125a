// The command's error lines and which failures end a sync at once.
#include "host/errorline.h"

#include <gtest/gtest.h>

#include <string>

#include "base/repository.h"
#include "host/repositoryrunner.h"

namespace {

// The line names the item and the URL without credentials or query, the
// cause in words, and the code last.
TEST(ErrorLine, DescribesItemUrlCauseAndCode) {
  struct Row {
    RepositoryError error;
    const char *line;
  } rows[] = {
      {{2, -1, 0, 1, 953, 10054, 3, 0, 0,
        "https://user:secret@127.0.0.1:8443/catalog/v2.json?t=1#x"},
       "keelson: myapp: catalog https://127.0.0.1:8443/catalog/v2.json: connection reset by peer "
       "(953)"},
      {{6, 12, 0, 1, 503, 0, 4, 0, 0, "http://127.0.0.1/pieces/ab.varnopiece"},
       "keelson: myapp: piece 12 http://127.0.0.1/pieces/ab.varnopiece: server answered 503 "
       "service unavailable (503)"},
      {{5, 3, 0, 3, 964, 112, 4, 0, 0, ""}, "keelson: myapp: piece 3: disk full (964)"},
      {{5, 3, 0, 3, 964, 19, 4, 0, 0, ""}, "keelson: myapp: piece 3: read-only file system (964)"},
      {{8, 7, 0, 4, 964, 5, 4, 0, 0, ""}, "keelson: myapp: clean-up item 7: access denied (964)"},
      {{1, -1, 0, 1, 961, 9, 3, 0, 0, "https://h/alias.json"},
       "keelson: myapp: alias https://h/alias.json: timed out waiting for the header (961)"},
      {{4, -1, 0, 1, 962, 0, 3, 0, 0, "https://h/meta/v1.json"},
       "keelson: myapp: metafile https://h/meta/v1.json: connection closed before the whole body "
       "arrived (962)"},
      {{1, -1, 0, 1, 987, 10, 3, 0, 0, "https://h/a"},
       "keelson: myapp: alias https://h/a: signature does not verify (987)"},
      {{1, -1, 0, 1, 950, 0, 3, 0, 0, "/relative?q"},
       "keelson: myapp: alias /relative: cannot connect (950)"},
  };
  for (const Row &row : rows) {
    char line[kErrorLineBytes];
    ErrorLine_Describe("myapp", &row.error, line, int(sizeof line));
    EXPECT_STREQ(line, row.line);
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
      {6, 979, 0, 0, 0},   {2, 976, 0, 0, 0},   {6, 989, 9, 0, 0},
  };
  for (const Row &row : rows) {
    RepositoryError error{row.source, 0, 0, 1, row.code, row.codeEx, 3, 0, row.delta, ""};
    EXPECT_EQ(RepositoryRunner_IsPermanent(&error), row.permanent)
        << row.source << " " << row.code << " " << row.codeEx << " " << row.delta;
  }
}

}  // namespace
