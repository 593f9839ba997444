#include "reference_md5.h"

#include "process_run.h"
#include "scratch_dir.h"

#include <fstream>
#include <stdexcept>

namespace testkit {

std::string ReferenceMd5(const std::string& realPath) {
    // The file on standard input keeps its name, whatever it holds, out of openssl's output.
    const ProcessRun run =
        Run({"/usr/bin/openssl", "dgst", "-md5", "-r"}, Environment(), Streams{realPath, true});
    if (!run.ok() || run.out.size() < 32) {
        throw std::runtime_error("openssl dgst -md5 of " + realPath + " failed: " + run.err);
    }
    return run.out.substr(0, 32);
}

std::string Md5OfText(const std::string& content) {
    ScratchDir scratch;
    std::ofstream(scratch.Path("content"), std::ios::binary) << content;
    return ReferenceMd5(scratch.Path("content"));
}

}  // namespace testkit
