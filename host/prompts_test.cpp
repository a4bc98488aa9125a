// The command's answers to password prompts: the broker's fit rule over the
// credentials file's entries, first attempts only, and the file's checks.
#include "host/prompts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/formats/dictionary.h"
#include "tests/netfixture.h"
#include "tests/peer_record.h"

namespace {

TEST(Prompts, FirstFittingEntryAnswersFirstAttemptOnly) {
  Dictionary *file = NetTest_Dictionary(
      R"({"list":[{"filter":"StorageDecrypt","host":"https://a/p/","password":"p1"},)"
      R"({"filter":"WebGetServer","host":"a","realm":"r","type":0,"username":"u","password":"p2"},)"
      R"({"filter":"StorageDecrypt","host":"https://a/p/","password":"later"},)"
      R"({"host":"https://a/p/","password":"no filter"}]})");
  Dictionary *answers = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(file, "list", &answers));
  struct Row {
    const char *request;
    const char *password;  // NULL: cancelled
  } rows[] = {
      {R"({"filter":"storagedecrypt","host":"https://a/p/","password":"","attempt":0})", "p1"},
      {R"({"filter":"storagedecrypt","host":"https://a/p/","password":"p1","attempt":1})", nullptr},
      {R"({"filter":"StorageDecrypt","host":"https://b/p/","attempt":0})", nullptr},
      {R"({"filter":"WebGetServer","host":"a","realm":"r","type":0,"attempt":0})", "p2"},
      {R"({"filter":"WebGetProxy","host":"a","realm":"r","type":1,"attempt":0})", nullptr},
      {R"({"filter":"WebGetServer","host":"a","realm":"other","type":0,"attempt":0})", nullptr},
      // The environment's proxy URL answers for its own proxy, once.
      {R"({"filter":"WebGetProxy","host":"proxy.example:3128","realm":"r","type":1,"attempt":0})",
       "pp:y"},
      {R"({"filter":"WebGetProxy","host":"proxy.example:3128","realm":"r","type":1,"attempt":1})",
       nullptr},
      {R"({"filter":"WebGetProxy","host":"proxy.example:3129","realm":"r","type":1,"attempt":0})",
       nullptr},
      {R"({"filter":"WebGetServer","host":"proxy.example:3128","realm":"r","type":0,"attempt":0})",
       nullptr},
  };
  PeerEnvScope proxy("http_proxy", "http://pu%40x:pp%3Ay@proxy.example:3128/");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.request);
    Dictionary *request = NetTest_Dictionary(row.request);
    Dictionary *response = nullptr;
    Dictionary_Create(&response);
    EXPECT_EQ(Prompts_Answer(answers, request, response), row.password != nullptr ? 1 : 0);
    char password[64] = {};
    Dictionary_GetStringByKey(response, "password", password, int32_t(sizeof password));
    char host[64] = {};
    Dictionary_GetStringByKey(response, "host", host, int32_t(sizeof host));
    int32_t cancel = 0;
    Dictionary_GetBooleanByKey(response, "cancel", &cancel);
    EXPECT_EQ(cancel, row.password == nullptr ? 1 : 0);
    EXPECT_STREQ(password, row.password != nullptr ? row.password : "");  // none on a cancel
    // The broker fits the response on the request's own keys.
    char wanted[64] = {};
    Dictionary_GetStringByKey(request, "host", wanted, int32_t(sizeof wanted));
    EXPECT_STREQ(host, wanted);
    Dictionary_Release(&request);
    Dictionary_Release(&response);
  }
  Dictionary_Release(&file);
}

// A file that anyone but its owner may read or write, that another user
// owns, that is reached through a link, or that is not a list, is refused.
TEST(Prompts, ReadFileRefusesExposedOrMalformedFiles) {
  std::string dir = testing::TempDir() + "prompts-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  constexpr const char *kList = R"([{"filter":"StorageDecrypt","host":"h","password":"p"}])";
  std::string target = dir + "/target.json";
  std::ofstream(target) << kList;
  chmod(target.c_str(), 0600);
  const bool root = geteuid() == 0;
  struct Row {
    const char *name;
    const char *text;  // NULL: a link to target
    mode_t mode;
    uid_t owner;       // 0: the test's own
    uid_t parent = 0;  // the owner of the directory it is in (made for it); 0: none made
  } rows[] = {
      {"open.json", kList, 0644, 0},
      {"group.json", kList, 0640, 0},
      {"writable.json", kList, 0622, 0},
      {"link.json", nullptr, 0600, 0},
      {"foreign.json", kList, 0600, 65534},
      {"object.json", R"({"filter":"StorageDecrypt","host":"h","password":"p"})", 0600, 0},
      {"broken.json", R"([{"filter":)", 0600, 0},
      // Ours, but in a directory another user may change.
      {"theirs/answers.json", kList, 0600, 0, 65534},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    if ((row.owner != 0 || row.parent != 0) && !root) continue;  // only root gives a file away
    std::string path = dir + "/" + row.name;
    if (row.parent != 0) {
      std::string parent = path.substr(0, path.rfind('/'));
      ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
      ASSERT_EQ(chown(parent.c_str(), row.parent, row.parent), 0);
    }
    if (row.text == nullptr) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
      std::ofstream(path) << row.text;
      chmod(path.c_str(), row.mode);
      if (row.owner != 0) {
        ASSERT_EQ(chown(path.c_str(), row.owner, row.owner), 0);
      }
    }
    testing::internal::CaptureStderr();
    Dictionary *parsed = nullptr, *answers = nullptr;
    EXPECT_EQ(Prompts_ReadFile(path.c_str(), &parsed, &answers), 0);
    EXPECT_EQ(parsed, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("keelson: " + path + ": ", 0), 0u) << err;
  }
  std::string good = dir + "/good.yaml";
  std::ofstream(good) << "- filter: StorageDecrypt\n  host: h\n  password: p\n";
  chmod(good.c_str(), 0600);
  Dictionary *parsed = nullptr, *answers = nullptr;
  ASSERT_EQ(Prompts_ReadFile(good.c_str(), &parsed, &answers), 1);
  int32_t count = 0;
  Dictionary_GetCount(answers, &count);
  EXPECT_EQ(count, 1);
  Dictionary_Release(&parsed);
  std::filesystem::remove_all(dir);
}

}  // namespace
