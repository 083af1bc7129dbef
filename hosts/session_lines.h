// `opalgate session`: one JSON call per line of standard input, one JSON
// answer per line. Lines may carry PINs, so they are read with read(2)
// straight into wiped blocks (never through stdio's or iostream's buffers,
// which keep what they read until something else overwrites it), and each
// line's bytes are wiped once it is taken.
#pragma once

#include <cstddef>
#include <ostream>

#include "dispatch_client.h"
#include "platform/secure.h"

namespace opalgate::client {

class SessionLineReader {
 public:
  explicit SessionLineReader(int fd) : fd_(fd) {}
  SessionLineReader(const SessionLineReader&) = delete;
  SessionLineReader& operator=(const SessionLineReader&) = delete;

  // The next line without its end of line; false at the end of the input
  // (a last line without a newline is still a line). A line longer than
  // kMaxLine is dropped whole: it comes back empty.
  bool Next(plat::SecureString& line);

  static constexpr size_t kMaxLine = 1 << 20;

 private:
  bool fill();
  void take(size_t n);

  int fd_;
  plat::SecureBytes buffer_ = plat::SecureBytes(64 * 1024);
  size_t used_ = 0;
  bool end_ = false;
};

// Runs the session on `fd` until its end; answers go to `out`.
int RunSession(const ControlInstance& control, int fd, std::ostream& out);

}  // namespace opalgate::client
