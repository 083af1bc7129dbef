// The running program's own file, and what is kept beside it.
#pragma once

#include <filesystem>

// Full path of the running program (from /proc/self/exe).
std::filesystem::path ProgramPath();
// Replaces the program path for tests and for the demo's relocated copy.
void SetProgramPathForTesting(const std::filesystem::path& path);
