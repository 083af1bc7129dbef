#include "bridge_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "host_log.h"

namespace opalgate::bridge {

namespace {

// Opens `path` for appending without following a symbolic link anywhere on
// it: each folder is opened from the one before with O_NOFOLLOW, so a link
// put in place of a folder cannot lead the log elsewhere. -1 when refused.
int openWithoutLinks(const std::string& path) {
  if (path.empty() || path.back() == '/') return -1;
  int dir = path[0] == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
  if (path[0] == '/' && dir < 0) return -1;
  auto closeDir = [&] {
    if (dir >= 0) ::close(dir);
  };
  size_t at = 0;
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    const size_t slash = path.find('/', at);
    const std::string name = path.substr(at, slash == std::string::npos ? slash : slash - at);
    if (slash == std::string::npos) {
      // A FIFO must not hang the start; close-on-exec: nothing the control
      // starts inherits the log.
      const int fd =
          ::openat(dir, name.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
      closeDir();
      return fd;
    }
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    closeDir();
    if (next < 0) return -1;
    dir = next;
    at = slash + 1;
  }
}

// One UTF-8 sequence at `p` (of `n` bytes left): its code point and length,
// or length 0 when it is not well-formed.
size_t decodeUtf8(const unsigned char* p, size_t n, char32_t& cp) {
  const unsigned char c = p[0];
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters a log viewer would act on instead of showing: controls (C0,
// DEL, C1), line and paragraph separators, and the invisible formatting
// characters, bidirectional ones included (marks, embeddings, overrides,
// isolates), which can reorder what a line seems to say.
bool mustEscape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x061C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x0600 && c <= 0x0605) return true;
  if (c == 0x06DD || c == 0x070F || c == 0x08E2) return true;
  if (c >= 0x200B && c <= 0x200F) return true;    // zero widths, LRM, RLM
  if (c >= 0x2028 && c <= 0x202E) return true;    // separators, embeddings, overrides
  if (c >= 0x2060 && c <= 0x206F) return true;    // joiners, isolates, deprecated formats
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;    // interlinear annotations
  if (c >= 0xE0000 && c <= 0xE007F) return true;  // tags
  return false;
}

}  // namespace

BridgeLog::BridgeLog(const std::string& path) {
  // The settings file names the log, but a link placed there (or in place
  // of one of its folders) must not make us append to whatever it points
  // at, nor a second name of another file (a hard link).
  const int fd = openWithoutLinks(path);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return;
  }
  file_ = fdopen(fd, "a");
  if (!file_) ::close(fd);
}

BridgeLog::~BridgeLog() {
  if (file_) std::fclose(file_);
}

std::string BridgeLog::Escape(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(p + i, text.size() - i, cp);
    if (len == 0 || (len == 1 && cp < 0x80 && mustEscape(cp))) {
      out += "\\x";
      out += kHex[p[i] >> 4];
      out += kHex[p[i] & 15];
      ++i;
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (mustEscape(cp)) {
      char u[16];
      std::snprintf(u, sizeof u, "\\u{%04X}", static_cast<unsigned>(cp));
      out += u;
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
  return out;
}

void BridgeLog::Write(std::string_view event) {
  // The same events (origins, method names, result codes) for the journal.
  qCInfo(lcOpalgateBridge, "%.*s", static_cast<int>(event.size()), event.data());
  if (!file_) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Origins, method names and control errors come from outside: one event is
  // always one line, whatever they hold.
  const std::string line = Escape(event);
  std::lock_guard lock(mutex_);
  std::fprintf(file_, "%s [%d] %s\n", stamp, static_cast<int>(getpid()), line.c_str());
  std::fflush(file_);
}

}  // namespace opalgate::bridge
