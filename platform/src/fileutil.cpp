/*
 * Writes whole files by way of a hidden temporary in the target's folder, reads whole files, and
 * clears away temporaries left behind. WriteFileAtomic and CreateFileAtomic both go through
 * writeThroughTemporary. It first sweeps the folder with RemoveStaleTempFiles, then creates a
 * temporary named by TempNameFor and gives it the target's permission bits. It writes and fsyncs
 * that file, renames it over the target or hard-links it into place, and finally fsyncs the
 * folder. parseTempName recognises names of the shape TempNameFor produces, so the sweep only
 * considers files of that shape.
 */
#include "platform/fileutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/secure.h"

namespace plat {
namespace fs = std::filesystem;

namespace {

// write() may accept fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is retried, and any other error returns false with errno as write() left it.
bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Each random byte yields two hex digits, so an odd length draws one digit too many and resize()
// drops it; length 5 draws three bytes and keeps five digits.
std::string randomSuffix(size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  while (s.size() < length) {
    unsigned char b = 0;
    RandomBytes(&b, 1);
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  s.resize(length);
  return s;
}

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// For ".<name>.tmp-[<pid>-]<tail>" and ".<name>.insert-[<pid>-]<tail>":
// whether the name is ours and the writer's pid when it carries one (0: none).
std::optional<pid_t> parseTempName(const std::string& name) {
  // Example: ".cfg.ini.tmp-4242-a1b2c3d4" gives 4242, ".cfg.ini.tmp-Ab3xYz" (no pid) gives 0, and
  // ".cfg.ini.tmp-42-ab" fails because its tail is under six characters.
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  for (const std::string tag : {".tmp-", ".insert-"}) {
    const size_t at = name.rfind(tag);
    // A tag at position 0 leaves no target name, and a name without ".tmp-" goes on to try
    // ".insert-".
    if (at == std::string::npos || at == 0) continue;
    std::string rest = name.substr(at + tag.size());
    pid_t pid = 0;
    if (const size_t dash = rest.find('-'); dash != std::string::npos) {
      const std::string digits = rest.substr(0, dash);
      // Nine digits at most keep std::stol and the pid_t cast within range.
      if (digits.empty() || digits.size() > 9) return std::nullopt;
      for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
      pid = static_cast<pid_t>(std::stol(digits));
      rest = rest.substr(dash + 1);
    }
    // mkstemp's six letters at least; a longer tail is our own hex.
    if (rest.size() < 6 || rest.size() > 32) return std::nullopt;
    for (char c : rest)
      if (!isAlnum(c)) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

void syncFolder(const fs::path& folder) {
  // An empty folder means the current directory, as for a bare file name whose parent_path() is
  // empty; fsyncing the directory makes the new directory entry itself durable.
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;  // the rename already happened; durability is best effort here
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

// Example: target "/etc/app/cfg.ini", tag "tmp", pid 4242 and a tail of 8 give
// "/etc/app/.cfg.ini.tmp-4242-" plus eight hex digits; a tail of 0 puts "XXXXXX" there instead.
fs::path TempNameFor(const fs::path& target, std::string_view tag, size_t randomTail) {
  std::string name = ".";
  name.append(target.filename().string()).append(".").append(tag).append("-");
  name.append(std::to_string(::getpid())).append("-");
  name.append(randomTail ? randomSuffix(randomTail) : std::string("XXXXXX"));
  return target.parent_path() / name;
}

size_t RemoveStaleTempFiles(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return 0;
  // Read once, so every file in the sweep is aged against the same instant.
  const time_t now = std::time(nullptr);
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& file = it->path();
    const auto pid = parseTempName(file.filename().string());
    if (!pid) continue;
    struct stat st {};
    // lstat, so a symbolic link with a matching name is never followed; only regular files owned
    // by the effective user are candidates.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    const time_t age = now - st.st_mtime;
    // Signal 0 only probes: ESRCH means no such process. A pid of 0 (none in the name) or any
    // other failure, such as EPERM, counts as still running and leaves only the longer age limit.
    const bool writerGone = *pid > 0 && ::kill(*pid, 0) != 0 && errno == ESRCH;
    if (age >= kStaleTempSeconds || (writerGone && age >= kOrphanTempSeconds)) {
      // Files that fail to unlink are not counted.
      if (::unlink(file.c_str()) == 0) ++removed;
    }
  }
  return removed;
}

namespace {

bool writeThroughTemporary(const fs::path& path, std::string_view bytes, bool replace) {
  if (path.empty() || !path.has_filename()) return false;
  const fs::path folder = path.parent_path();
  RemoveStaleTempFiles(folder);

  struct stat old {};
  const bool hadOld = ::stat(path.c_str(), &old) == 0;
  // stat() follows links, so a link to a regular file passes; rename() then replaces the link
  // itself rather than the file it pointed to.
  if (hadOld && !S_ISREG(old.st_mode)) return false;
  if (hadOld && !replace) {
    // EEXIST lets a CreateFileAtomic caller tell "already there" from other failures.
    errno = EEXIST;
    return false;
  }

  // Hidden name in the same folder so that rename() stays on one file system.
  fs::path tmp;
  int fd = -1;
  // Up to eight names are tried; only a name collision (EEXIST) moves on to another attempt, and
  // any other open error ends the call at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = TempNameFor(path, "tmp");
    // Born with the target's mode (the umask can only take bits away), so a
    // protected file is never readable by others through its copy.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                hadOld ? (old.st_mode & 0777) : 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  // Bits the umask took away are given back before the first byte is written.
  bool ok = !hadOld || ::fchmod(fd, old.st_mode & 07777) == 0;
  if (ok) ok = writeAll(fd, bytes);
  if (ok) ok = ::fsync(fd) == 0;
  // close() is checked too, since a write error can first be reported there.
  if (::close(fd) != 0) ok = false;
  // rename() swaps the target in one step, so readers see either the old or the new whole file.
  if (ok && replace) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  // link() never replaces: a file that appeared meanwhile wins.
  if (ok && !replace) ok = ::link(tmp.c_str(), path.c_str()) == 0;
  // On failure the temporary is removed and errno is restored from the failing step; on a
  // successful create it is removed too, because the link already gave the data the target's name.
  if (!ok || !replace) {
    const int error = errno;
    ::unlink(tmp.c_str());
    errno = error;
    if (!ok) return false;
  }
  syncFolder(folder);
  return true;
}

}  // namespace

bool WriteFileAtomic(const fs::path& path, std::string_view bytes) {
  return writeThroughTemporary(path, bytes, true);
}

bool CreateFileAtomic(const fs::path& path, std::string_view bytes) {
  return writeThroughTemporary(path, bytes, false);
}

// The type check uses fstat on the opened descriptor, so it and the read see the same file;
// non-regular files and read errors other than EINTR give nullopt, while an empty file gives an
// empty string.
std::optional<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // st_size only sizes the reservation; the loop reads until end of file, so a file that changes
  // size meanwhile is still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace plat
