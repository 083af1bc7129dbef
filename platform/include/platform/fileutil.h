// Whole-file reads and crash-safe whole-file writes, shared by the profile and
// registry writers so that a failed or interrupted write never leaves a
// half-written settings file behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Replaces `path` with `bytes`: writes a temporary file in the same folder,
// fsyncs it, then renames it over `path` (and fsyncs the folder). An existing
// file keeps its permission bits, which the temporary file has from its
// creation on; a new one gets 0666 minus the umask. On any failure returns
// false, removes the temporary file and leaves `path` as it was. Stale
// temporary files of earlier writers in the folder are removed first.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// As WriteFileAtomic, but only when `path` does not exist yet: the whole file
// appears at once or not at all, and a file another writer made meanwhile is
// kept (false, errno EEXIST).
bool CreateFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// A fresh name for a temporary copy of `target` in its own folder:
// ".<name>.<tag>-<pid>-" followed by `randomTail` random letters, or the
// "XXXXXX" that mkstemp fills in when randomTail is 0. `tag` is "tmp" for
// plain writes; every name of this form is ours for RemoveStaleTempFiles.
std::filesystem::path TempNameFor(const std::filesystem::path& target, std::string_view tag,
                                  size_t randomTail = 12);

// A temporary of ours this old is stale even when its writer seems alive.
inline constexpr int kStaleTempSeconds = 600;
// Its writer is gone: stale once this old (a writer in another pid
// namespace may look gone, so the name alone never decides).
inline constexpr int kOrphanTempSeconds = 30;

// Removes the temporary files a crash or a kill left in `folder`: regular
// files of this user named ".<name>.tmp-<suffix>" or ".<name>.insert-<suffix>"
// (our writers' patterns, with or without the writer's pid) that are stale.
// Anything else, and a temporary still being written, is left alone.
// Writers call it when they next write into the folder. Returns how many
// files were removed.
size_t RemoveStaleTempFiles(const std::filesystem::path& folder);

// The whole content of a regular file, or nullopt when it is missing,
// unreadable or not a regular file.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace plat
