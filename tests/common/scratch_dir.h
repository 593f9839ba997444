// A private directory under /tmp that lives as long as the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testkit {

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/zuvo-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // The real path, so that tests can compare resolved paths with it.
        path_ = std::filesystem::canonical(pattern).string();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Root() const { return path_; }
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file below the directory (replacing it); its path. Throws when it cannot.
    std::string Write(const std::string& name, const std::string& text) const {
        std::string file = Path(name);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + file);
        }
        return file;
    }

private:
    std::string path_;
};

}  // namespace testkit

// The suites name it unqualified.
using testkit::ScratchDir;
