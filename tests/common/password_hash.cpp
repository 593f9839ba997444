/*
 * Hands the password to openssl as a file on standard input and takes the first line of its output
 * as the hash.
 */
#include "password_hash.h"

#include "process_run.h"
#include "scratch_dir.h"

#include <fstream>
#include <stdexcept>

namespace testkit {

std::string PasswordHash(const std::string& kind, const std::string& password) {
    ScratchDir scratch;
    // The temporary stream is closed, and so flushed, at the end of this statement, before openssl
    // reads the file.
    std::ofstream(scratch.Path("password"), std::ios::binary) << password;
    const ProcessRun run = Run({"/usr/bin/openssl", "passwd", kind, "-stdin"}, Environment(),
                               Streams{scratch.Path("password"), true});
    std::string hash = run.out.substr(0, run.out.find('\n'));
    if (!run.ok() || hash.empty()) {
        throw std::runtime_error("openssl passwd " + kind + " failed: " + run.err);
    }
    return hash;
}

}  // namespace testkit
