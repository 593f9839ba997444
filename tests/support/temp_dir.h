// A directory made fresh for one test and removed with everything in it afterwards.
#pragma once

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory's real path (no symlinks), so tests can compare resolved paths with it.
    const std::string& path() const { return path_; }

    // Writes a file below the directory (replacing it) and returns its full path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};
