// A MiddlewareTable filled with test functions: every slot answers 0 unless
// a test scripts it through Fake().
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "middleware_table.h"
#include "ports.h"

struct FakeState {
  std::map<std::string, std::string> texts;  // "Section/Key" -> text; else the key
  std::string langItem = "0409";
  std::vector<std::string> setLangCalls;
  std::string title = "Kestrand", product = "USB Key", msnTitle = "Kestrand notice";
  uint32_t msnType = 1;
  uint32_t pcodeActive = 0;
  std::set<std::string> pcodeMatches;
  std::map<std::string, uint32_t> hwApp;               // absent: HC_GetHWApp fails
  std::map<std::string, std::vector<uint8_t>> pinTag;  // absent: file not found
  std::map<std::string, VRESULT> readFileRc;
  VRESULT createFileRc = 0;
  std::map<std::string, uint32_t> containers;      // absent: query fails
  std::map<std::string, std::string> labels;       // absent: empty label
  std::map<std::string, std::string> serials;      // absent: empty key serial
  std::map<std::string, uint32_t> userPinRetries;  // absent: 6
  // The callbacks registered for news of a token's content, by reader.
  std::map<std::string, std::pair<BXDevChgFunc, void*>> contentWatch;
  std::string readers;  // multi-string with final empty name
  std::map<std::string, uint32_t> states;
  std::vector<std::pair<std::string, void*>> registered;
  // The callback registered for "a reader came" (the PnP pseudo reader).
  BXDevChgFunc readersAdded = nullptr;
  VRESULT createCachedPinRc = 0;
  uint32_t verifyPinTime = 3000;
  std::vector<std::string> calls;  // entry names in call order (selected ones)
  std::mutex mutex;

  void Call(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(name);
  }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& c : calls) n += c == name;
    return n;
  }
};

FakeState& Fake();
// Resets Fake() and fills every slot of Mw().
void InstallFakeMiddleware();
// Sets the readers: names with their presence.
void SetFakeReaders(const std::vector<std::pair<std::string, bool>>& readers);

// Message boxes that record what was shown and answer from a script.
class RecordingMessageBoxes : public IMessageBoxes {
 public:
  MbAnswer Show(const MessageBoxRequest& r) override {
    shown.push_back(r);
    return r.buttons == MbButtons::YesNo ? answer : MbAnswer::Ok;
  }
  std::vector<MessageBoxRequest> shown;
  MbAnswer answer = MbAnswer::No;
};
