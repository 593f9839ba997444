// Figures of the worker's parsing of the tool's output.
#include "tool_output.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

// The tail is built anew in each pass, so the time covers filling it and extracting the digest,
// while the line itself is built once outside the loop.
void BM_DigestFromLongOutput(benchmark::State& state) {
    const std::string line =
        "MD5(/" + std::string(3000, 'p') + ")= d41d8cd98f00b204e9800998ecf8427e\n";
    for (auto _ : state) {
        Tarnel::ToolOutputTail tail(1023);
        for (std::size_t at = 0; at < line.size(); at += 1023) {
            // The last piece is shorter: at offset 2046 of 3041 bytes, 995 are left.
            const std::size_t length = std::min<std::size_t>(1023, line.size() - at);
            tail.Append(line.data() + at, length);
        }
        std::string digest;
        benchmark::DoNotOptimize(Tarnel::ExtractDigest(tail.Text(), digest));
    }
}
BENCHMARK(BM_DigestFromLongOutput);

}  // namespace
