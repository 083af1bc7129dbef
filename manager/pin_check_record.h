// What Kestrand keeps per token (by key serial) about its user PIN, in
// PinCheck.ini of the user's configuration folder: whether the automatic
// default-PIN check is over, whether the token refused the default PIN, and
// the highest attempt count seen. Shared by the device view (which runs the
// check) and the PIN reminder (which must not contradict it).
#pragma once

#include <cstdint>
#include <string>

namespace pin_check {

bool CheckDone(const std::string& serial);
// False when it cannot be recorded: the check must then not run at all.
bool MarkCheckDone(const std::string& serial);
// The token refused the default PIN: its PIN is not the initial one, whatever
// its PIN tag says.
bool DefaultRefused(const std::string& serial);
void MarkDefaultRefused(const std::string& serial);
uint32_t HighestCounterSeen(const std::string& serial);
void RememberCounter(const std::string& serial, uint32_t count);

}  // namespace pin_check
