/*
 * Turns standard input into lines and each line into one control call with one JSON answer line.
 * SessionLineReader keeps the used_ unread bytes at the front of buffer_: Next looks for a newline
 * in them, fill appends more with read(2), and take drops a consumed line and zeroes the bytes the
 * move leaves behind. The block doubles from 64 KiB up to kMaxLine for a long line; past that the
 * line is discarded until its newline. Once fill has seen the end of input, end_ stays set and
 * Next only hands out what is left.
 */
#include "session_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client_args.h"

namespace opalgate::client {

bool SessionLineReader::fill() {
  if (end_) return false;
  // With no room left nothing can be read; Next grows or drains a full block before it calls fill.
  if (used_ == buffer_.size()) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + used_, buffer_.size() - used_);
    // A read interrupted by a signal is retried; end of file and every other error both mark the
    // end of input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      end_ = true;
      return false;
    }
    used_ += static_cast<size_t>(n);
    return true;
  }
}

// Drops the first `n` bytes, wiping what they leave behind.
void SessionLineReader::take(size_t n) {
  std::memmove(buffer_.data(), buffer_.data() + n, used_ - n);
  // Example: used_ 10 and n 4 move bytes 4..9 to 0..5, then zero 6..9, the stale copies of the
  // last four bytes.
  plat::SecureZero(buffer_.data() + used_ - n, n);
  used_ -= n;
}

bool SessionLineReader::Next(plat::SecureString& line) {
  line.Wipe();
  bool dropping = false;  // inside a line longer than kMaxLine
  size_t scanned = 0;
  for (;;) {
    const uint8_t* begin = buffer_.data();
    const auto* eol = static_cast<const uint8_t*>(
        used_ > scanned ? std::memchr(begin + scanned, '\n', used_ - scanned) : nullptr);
    if (eol) {
      const size_t n = static_cast<size_t>(eol - begin);
      if (!dropping) {
        line.reserve(n);  // once: no growth leaves a copy behind
        line.assign(reinterpret_cast<const char*>(begin), n);
      }
      // n + 1 also drops the newline itself.
      take(n + 1);
      return true;
    }
    scanned = used_;
    if (used_ == buffer_.size()) {
      if (buffer_.size() < kMaxLine) {
        // A long line: a bigger block (the old one is wiped when freed).
        plat::SecureBytes bigger(std::min(buffer_.size() * 2, kMaxLine));
        std::memcpy(bigger.data(), buffer_.data(), used_);
        buffer_.swap(bigger);
      } else {
        // A line longer than kMaxLine: its bytes are thrown away until its newline, and Next
        // answers true with the line still empty from the Wipe above.
        dropping = true;
        take(used_);
        scanned = 0;
      }
      continue;
    }
    if (!fill()) {
      // At the end of input with nothing left, a line that was being dropped still counts as one
      // (empty) line; otherwise there are no more lines.
      if (used_ == 0) return dropping;
      // The last line without a newline is handed out as it is.
      if (!dropping) line.assign(reinterpret_cast<const char*>(buffer_.data()), used_);
      take(used_);
      return true;
    }
  }
}

int RunSession(const ControlInstance& control, int fd, std::ostream& out) {
  SessionLineReader reader(fd);
  plat::SecureString line;
  while (reader.Next(line)) {
    // Lines of only spaces, tabs and carriage returns get no answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::vector<Arg> args;
    std::string method, bad;
    const bool parsed = ParseSessionLine(line, &method, &args, &bad);
    // The line's bytes are wiped as soon as it is parsed; from here on the method and args hold
    // what the call needs.
    line.Wipe();
    if (!parsed) {
      // A line that does not parse is answered with {"error": …}, and the session goes on.
      out << nlohmann::ordered_json{{"error", bad}}.dump() << std::endl;
      continue;
    }
    CallResult r = control.Call(method, args);
    // The answer names the method, its code as FormatHResult gives it, and a result only when the
    // method wrote one.
    nlohmann::ordered_json answer = {{"method", method}, {"hr", FormatHResult(r.hr)}};
    if (r.hasResult) answer["result"] = r.result;
    out << answer.dump() << std::endl;
  }
  // Always 0, however the calls turned out.
  return 0;
}

}  // namespace opalgate::client
