// Where a virtual reader keeps its token: ReadersDir()/NAME/token.img, plus a
// press marker that `tokenctl press` drops beside it (a separate file, so a
// press never has to wait for the transaction lock that a host holds while
// the chip waits for its button). Names starting with "." are our own
// temporary and marker files, never reader names or images.
#pragma once

#include <filesystem>
#include <string_view>

namespace softcard {

inline constexpr const char* kImageFileName = "token.img";
inline constexpr const char* kPressFileName = ".button-press";

// A reader name is one plain folder name: not empty, at most 255 bytes, no
// "/", not hidden. Anything else could point outside the readers folder.
bool IsValidReaderName(std::string_view name);

std::filesystem::path ReaderFolder(std::string_view name);
std::filesystem::path ReaderImagePath(std::string_view name);
std::filesystem::path ReaderPressPath(std::string_view name);

}  // namespace softcard
