// The command's answers to the broker's prompts; see prompts.h.
#include "host/prompts.h"

#include <cstring>

#include "core/formats/dictionary.h"
#include "core/net/challenge.h"
#include "core/platform/privatefile.h"
#include "core/platform/notification.h"
#include "core/platform/platform.h"
#include "core/platform/thread.h"
#include "core/runtime/core.h"
#include "core/runtime/memory.h"
#include "core/runtime/print.h"
#include "core/runtime/str.h"
#include "workflow/workflowapp.h"

namespace {

struct PromptsState {
  Dictionary *file = nullptr;     // the parsed file (owned); NULL: no answers
  Dictionary *answers = nullptr;  // the list inside file (borrowed)
  int observing = 0;
  int cancelled = 0;
  char lastFilter[kPromptsFilterBytes] = {};
  char lastHost[kPromptsHostBytes] = {};
  char lastRealm[kPromptsHostBytes] = {};
  int32_t lastAttempt = 0;
};

PromptsState gPrompts;

void promptsError(const char *format, const char *path) {
  char line[kPromptsHostBytes + 4096];
  Str_Printf(line, int(sizeof line), format, path);
  Platform_ConsoleWrite(line, strlen(line));
}

const char *promptsText(Dictionary *d, const char *key) {
  const char *text = nullptr;
  int32_t length = 0;
  if (!Dictionary_GetTextByKey(d, key, &text, &length) || text == nullptr) return "";
  return text;
}

// Overwrites every answer's password before the file's Dictionary goes.
void promptsWipe(Dictionary *answers) {
  int32_t count = 0;
  if (answers == nullptr || !Dictionary_GetCount(answers, &count)) return;
  for (int32_t i = 0; i < count; i++) {
    Dictionary *entry = nullptr;
    const char *text = nullptr;
    int32_t length = 0;
    if (Dictionary_GetDictionaryByIndex(answers, i, &entry) &&
        Dictionary_GetTextByKey(entry, "password", &text, &length) && text != nullptr)
      explicit_bzero(const_cast<char *>(text), size_t(length));
  }
}

bool promptsIsYaml(const char *path) {
  size_t n = strlen(path);
  return (n >= 5 && Str_CompareNoCase(path + n - 5, ".yaml") == 0) ||
         (n >= 4 && Str_CompareNoCase(path + n - 4, ".yml") == 0);
}

// The answers of a parsed file: JSON's [...] is the root's one List item,
// YAML's top-level sequence the root's own keyless items (a JSON object is
// one keyless item too, so only YAML may take that form). NULL unless every
// item is a keyless Dictionary.
Dictionary *promptsList(Dictionary *parsed, bool yaml) {
  Dictionary *list = nullptr;
  Dictionary *child = nullptr;
  int32_t count = 0;
  Dictionary_GetCount(parsed, &count);
  if (count == 1 && Dictionary_GetListByIndex(parsed, 0, &child)) list = child;
  else if (yaml) list = parsed;
  else return nullptr;
  Dictionary_GetCount(list, &count);
  for (int32_t i = 0; i < count; i++) {
    Dictionary *entry = nullptr;
    DictionaryItem *item = nullptr;
    const char *key = nullptr;
    if (!Dictionary_GetDictionaryByIndex(list, i, &entry) ||
        !Dictionary_GetItemByIndex(list, i, nullptr, &item) ||
        (Dictionary_GetItemKey(list, item, &key) && key != nullptr))
      return nullptr;
  }
  return list;
}

int promptsOnRequest(void *, const char *, const char *, const char *instance, Dictionary *info) {
  if (info == nullptr) return 1;
  Dictionary *response = nullptr;
  Dictionary_Create(&response);
  if (!Prompts_Answer(gPrompts.answers, info, response)) {
    gPrompts.cancelled = 1;
    Str_Copy(gPrompts.lastFilter, promptsText(info, "filter"), kPromptsFilterBytes);
    const char *host = promptsText(info, "host");
    if (host[0] == '\0') host = promptsText(info, "address");
    Str_Copy(gPrompts.lastHost, host, kPromptsHostBytes);
    Str_Copy(gPrompts.lastRealm, promptsText(info, "realm"), kPromptsHostBytes);
    gPrompts.lastAttempt = 0;
    Dictionary_GetInt32ByKey(info, "attempt", &gPrompts.lastAttempt);
  }
  // Queued, not fired from inside the broker's own fire.
  NotificationCenter_FireAfterDelay("Challenge", "PromptResponse", instance, 0, response);
  Challenge_ReleaseInfo(&response);
  return 1;
}

}  // namespace

int Prompts_ReadFile(const char *path, Dictionary **file, Dictionary **answers) {
  CHECK_POINTER(path);
  CHECK_POINTER(file);
  CHECK_POINTER(answers);
  *file = nullptr;
  *answers = nullptr;
  // Opened once, checked on the open file and read from it: a check by name
  // and a second open would let the file be swapped in between.
  char *text = nullptr;
  int32_t length = 0;
  if (!PrivateFile_Read(path, kPromptsMaxFileBytes, &text, &length)) {
    promptsError(Platform_GetLastError() == kPlatformErrorAccessDenied
                     ? "keelson: %s: the credentials file must be a file of yours that group and "
                       "others may neither read nor write, reached through no link or directory of another "
                       "user's (chmod 600)\n"
                     : "keelson: %s: cannot read the credentials file\n",
                 path);
    return 0;
  }
  Dictionary *parsed = nullptr;
  Dictionary *list = nullptr;
  int parsedOk = WorkflowApp_ParseSecretDocument(path, text, length, &parsed);
  explicit_bzero(text, size_t(length));
  MEM_FREE(text, size_t(length) + 1);
  if (!parsedOk || (list = promptsList(parsed, promptsIsYaml(path))) == nullptr) {
    promptsError("keelson: %s: the credentials file is not a list of answers\n", path);
    if (parsed != nullptr) Challenge_ReleaseInfo(&parsed);
    return 0;
  }
  // A server's or a proxy's prompt says which it is twice, in its filter and
  // its "type"; an answer that gives the filter alone means the same.
  int32_t count = 0;
  Dictionary_GetCount(list, &count);
  for (int32_t i = 0; i < count; i++) {
    Dictionary *entry = nullptr;
    Dictionary_GetDictionaryByIndex(list, i, &entry);
    const char *filter = promptsText(entry, "filter");
    int32_t type = 0;
    bool proxy = Str_CompareNoCase(filter, "WebGetProxy") == 0;
    if ((proxy || Str_CompareNoCase(filter, "WebGetServer") == 0) &&
        !Dictionary_GetInt32ByKey(entry, "type", &type))
      Dictionary_SetInt32ByKey(entry, "type", proxy ? 1 : 0);
  }
  *file = parsed;
  *answers = list;
  return 1;
}

int Prompts_Init(const char *path) {
  Thread_AssertMain(KSRC);
  gPrompts = PromptsState{};
  if (path != nullptr && !Prompts_ReadFile(path, &gPrompts.file, &gPrompts.answers)) return 0;
  NotificationCenter_AddInstanceObserver("Challenge", "PromptRequest", "Global", &gPrompts,
                                         promptsOnRequest);
  gPrompts.observing = 1;
  return 1;
}

int Prompts_Shutdown(void) {
  if (gPrompts.observing)
    NotificationCenter_RemoveInstanceObserver("Challenge", "PromptRequest", "Global", &gPrompts,
                                              promptsOnRequest);
  promptsWipe(gPrompts.answers);
  if (gPrompts.file != nullptr) Dictionary_Release(&gPrompts.file);
  gPrompts = PromptsState{};
  return 1;
}

int Prompts_Answer(Dictionary *answers, Dictionary *request, Dictionary *response) {
  CHECK_POINTER(request);
  CHECK_POINTER(response);
  Dictionary_Merge(response, request, kDictionaryMergeOverwrite);
  int32_t attempt = 0;
  Dictionary_GetInt32ByKey(request, "attempt", &attempt);
  int32_t count = 0;
  if (attempt == 0 && answers != nullptr && Dictionary_GetCount(answers, &count)) {
    for (int32_t i = 0; i < count; i++) {
      Dictionary *entry = nullptr;
      if (!Dictionary_GetDictionaryByIndex(answers, i, &entry) || !Challenge_Fits(request, entry))
        continue;
      // A client certificate's answer: its file and password, or none
      // ("cancel": true) sent to the server.
      int32_t cancel = 0;
      if (Str_CompareNoCase(promptsText(request, "filter"), "ClientCert") == 0) {
        if (Dictionary_GetBooleanByKey(entry, "cancel", &cancel) && cancel) {
          Dictionary_RemoveKey(response, "password");
          Dictionary_SetBooleanByKey(response, "cancel", 1);
          return 1;
        }
        Dictionary_SetStringByKey(response, "certificatePath",
                                  promptsText(entry, "certificatePath"));
      } else {
        Dictionary_SetStringByKey(response, "username", promptsText(entry, "username"));
      }
      Dictionary_SetStringByKey(response, "password", promptsText(entry, "password"));
      return 1;
    }
  }
  // A proxy whose URL in the environment carries a user and password
  // (http_proxy=http://user:password@host:port) gets them when the file has
  // no answer for it.
  char user[kPromptsSecretBytes], password[kPromptsSecretBytes];
  if (attempt == 0 && Str_CompareNoCase(promptsText(request, "filter"), "WebGetProxy") == 0 &&
      Platform_GetProxyUserInfo(promptsText(request, "host"), user, int(sizeof user), password,
                                int(sizeof password))) {
    Dictionary_SetStringByKey(response, "username", user);
    Dictionary_SetStringByKey(response, "password", password);
    explicit_bzero(password, sizeof password);
    return 1;
  }
  // A refused secret goes no further than the requester that tried it.
  Dictionary_RemoveKey(response, "password");
  Dictionary_SetBooleanByKey(response, "cancel", 1);
  return 0;
}

int Prompts_GetLastCancel(char filter[kPromptsFilterBytes], char host[kPromptsHostBytes]) {
  Str_Copy(filter, gPrompts.lastFilter, kPromptsFilterBytes);
  Str_Copy(host, gPrompts.lastHost, kPromptsHostBytes);
  return gPrompts.cancelled;
}

int Prompts_GetLastCancelRealm(char realm[kPromptsHostBytes], int32_t *refused) {
  CHECK_POINTER(refused);
  Str_Copy(realm, gPrompts.lastRealm, kPromptsHostBytes);
  *refused = gPrompts.lastAttempt > 0;
  return gPrompts.cancelled;
}
