/*
 * Always answers no, and gives the ordinary program-files folder for the 32-bit one.
 */
#include "wow64.h"

#include "platform/paths.h"

namespace opalgate {

bool RunsUnderWow64() { return false; }

std::filesystem::path ProgramFilesX86Dir() { return plat::ProgramFilesDir(); }

}  // namespace opalgate
