// The 32-bit-on-64-bit question the bank package search asks. On Windows the
// answer comes from IsWow64Process, looked up together with
// GetSystemWow64DirectoryA; neither exists here and no process of ours runs
// under such a layer, so the answer is always no. The search keeps both
// branches so that its candidates read as the deployment describes them.
#pragma once

#include <filesystem>

namespace opalgate {

bool RunsUnderWow64();

// The program-files folder for 32-bit programs on a 64-bit system; here the
// ordinary one.
std::filesystem::path ProgramFilesX86Dir();

}  // namespace opalgate
