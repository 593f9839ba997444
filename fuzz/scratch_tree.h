// A private folder for one fuzzing run, and the helpers that fill it.
#pragma once

#include <string>

namespace fuzz {

// Made on first use below $TMPDIR (or /tmp) with mode 0755; removed at exit.
const std::string& ScratchRoot();

void MakeFolder(const std::string& path, unsigned int mode);
void WriteFile(const std::string& path, const std::string& content);
void MakeSymlink(const std::string& target, const std::string& path);

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const std::string& what);

}  // namespace fuzz
