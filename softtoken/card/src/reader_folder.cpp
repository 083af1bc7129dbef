/*
 * Maps a reader name to its folder under the platform readers directory, and to the image and
 * press files inside it. IsValidReaderName rejects empty names, names over 255 characters, a
 * leading dot, and any '/' or NUL, so a valid name stays one path component other than "." or
 * "..".
 */
#include "softcard/reader_folder.h"

#include "platform/paths.h"

namespace softcard {

bool IsValidReaderName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

std::filesystem::path ReaderFolder(std::string_view name) {
  return plat::ReadersDir() / std::string(name);
}

std::filesystem::path ReaderImagePath(std::string_view name) {
  return ReaderFolder(name) / kImageFileName;
}

std::filesystem::path ReaderPressPath(std::string_view name) {
  return ReaderFolder(name) / kPressFileName;
}

}  // namespace softcard
