/*
 * Keeps one process-wide table of fixed English messages for the control's error codes. GetMessage
 * looks a code up, and code 0 stands for the last recorded one.
 */
#include "last_error.h"

namespace opalgate {

LastErrorRecord& LastErrorRecord::Instance() {
  // Deliberately never destroyed: callbacks of the vendor libraries may still
  // run while the process ends.
  static LastErrorRecord* record = new LastErrorRecord;
  return *record;
}

// Codes without an entry here have no message.
LastErrorRecord::LastErrorRecord()
    : messages_{
          {kErrToolNotInstalled, "The Tool Application not installed"},
          {kErrNoToken, "Nofound UKey"},
          {kErrNoCertInToken, "NO Cert In UKey"},
          {kErrUserPinWrong, "UKey USERPIN Error"},
          {kErrUserPinLocked, "UKey USERPIN Locked"},
          {kErrSoPinWrong, "UKey SOPIN Error"},
          {kErrSoPinLocked, "UKey SOPIN Locked"},
          {kErrUserCancel, "User Cancel"},
          {kErrInputParameter, "Input Parameter Error"},
          {kErrInitialization, "Initialization Error"},
      } {}

// A code of 0 is replaced by what GetLastErrorCode answers; if that is kErrNoToken, the result is
// "Nofound UKey". An unknown code gives an empty string.
std::string LastErrorRecord::GetMessage(int32_t code) const {
  if (code == 0) code = GetLastErrorCode();
  auto it = messages_.find(code);
  return it == messages_.end() ? std::string() : it->second;
}

}  // namespace opalgate
