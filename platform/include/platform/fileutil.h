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
// file keeps its permission bits; a new one gets 0666 minus the umask. On any
// failure returns false, removes the temporary file and leaves `path` as it was.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file, or nullopt when it is missing,
// unreadable or not a regular file.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace plat
