// bench_compare: the module against running openssl by hand, as a Markdown
// table (printed and written to OUT/results.md) with a throughput data file.
//   bench_compare [--quick] [--out DIR] [--rows 1,2,...] [--repo DIR]
#include "rows.h"

#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace bench;

// The defaults run every row in full and use the current directory for both folders.
struct Options {
    bool quick = false;
    std::string outDir = ".";
    std::string repoDir = ".";
    std::set<int> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
};

// Options may come in any order, and the last one wins when repeated. A value option at the very
// end has no value to take, so it falls through to the usage error like an unknown word.
Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.quick = true;
        } else if ((arg == "--out" || arg == "--rows" || arg == "--repo") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--out") {
                options.outDir = value;
            } else if (arg == "--repo") {
                options.repoDir = value;
            } else {
                // The list replaces the default set rather than adding to it: "--rows 5,1,5"
                // leaves {1, 5}. A number that no row has is accepted and simply matches nothing,
                // while text that is not a number makes std::stoi throw.
                options.rows.clear();
                std::istringstream list(value);
                std::string item;
                while (std::getline(list, item, ',')) {
                    options.rows.insert(std::stoi(item));
                }
            }
        } else {
            throw std::invalid_argument(
                "usage: bench_compare [--quick] [--out DIR] "
                "[--rows 1,2,...] [--repo DIR]");
        }
    }
    return options;
}

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the blank after it. The first processor's line stands for the
            // whole machine.
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

// Tells the file system by the magic number from statfs. One that is not listed is given in hex,
// so the report still identifies it.
std::string FileSystemOf(const std::string& path) {
    struct statfs info {};
    if (statfs(path.c_str(), &info) != 0) {
        return "unknown";
    }
    switch (info.f_type) {
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x9123683E:
            return "btrfs";
        case 0x58465342:
            return "xfs";
        case 0x794C7630:
            return "overlayfs";
        default: {
            std::ostringstream hex;
            hex << "0x" << std::hex << info.f_type;
            return hex.str();
        }
    }
}

void DescribeMachine(Report& report, const ShareTree& work, bool quick) {
    utsname name{};
    uname(&name);
    char date[64];
    const std::time_t now = std::time(nullptr);
    // gmtime matches the "UTC" written in the format, whatever the machine's time zone.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    report.AddMachineNote(std::string("run: ") + date +
                          (quick ? " (quick: fewer rounds, no 1 GiB)" : ""));
    report.AddMachineNote("machine: " + std::to_string(std::thread::hardware_concurrency()) +
                          " CPUs (nproc), " + CpuModel() + ", Linux " + name.release);
    std::ifstream loadavg("/proc/loadavg");
    std::string oneMinute;
    // Takes only the first word, the one-minute average. main calls this before it makes the test
    // files, so that work does not raise the figure.
    loadavg >> oneMinute;
    report.AddMachineNote("load average when the run began (other work on the machine): " +
                          oneMinute);
    report.AddMachineNote("scratch tree and task stores on " + FileSystemOf(work.ShareDir()) +
                          "; requests as root switching to the user `nobody`");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = ParseOptions(argc, argv);
        // Checked before the scratch tree is made, so a run without root leaves nothing behind. It
        // exits with 2, while wrong arguments and failed rows exit with 1.
        if (geteuid() != 0) {
            std::cerr << "bench_compare: needs root (requests switch to the user nobody)\n";
            return 2;
        }
        const ShareTree work(kBenchUsers, "bench");
        Report report;
        DescribeMachine(report, work, options.quick);
        BenchContext context{work, report, options.quick,       options.outDir, options.repoDir,
                             {},   {},     "never-written.fifo"};
        context.throughputFiles = {{"one-byte.bin", 1, "1 B"},
                                   {"one-mib.bin", 1ULL << 20, "1 MiB"},
                                   {"16-mib.bin", 16ULL << 20, "16 MiB"},
                                   {"64-mib.bin", 64ULL << 20, "64 MiB"}};
        // A quick run leaves out the largest file, so the list holds four sizes instead of five.
        if (!options.quick) {
            context.throughputFiles.push_back({"one-gib.bin", 1ULL << 30, "1 GiB"});
        }
        for (std::size_t i = 0; i < context.throughputFiles.size(); ++i) {
            const SizedFile& file = context.throughputFiles[i];
            // The last argument differs for each file: 1000 to 1004 here and 2000 to 2063 for the
            // concurrent files, so the two ranges do not meet.
            MakeCachedFile(work, file.name, file.bytes, 1000 + i);
        }
        // These 64 files of 16 MiB take 1 GiB together, so they are made only when row 5 or 12 is
        // asked for. In other runs the list stays empty.
        if (options.rows.count(5) != 0 || options.rows.count(12) != 0) {
            for (int i = 0; i < 64; ++i) {
                context.concurrentFiles.push_back("concurrent-" + std::to_string(i) + ".bin");
                MakeCachedFile(work, context.concurrentFiles.back(), 16ULL << 20, 2000 + i);
            }
        }
        work.MakeFifo(context.fifo);

        // A new row needs an entry here and its number in the default set of Options, or it runs
        // only when named with --rows.
        const std::pair<int, void (*)(const BenchContext&)> rows[] = {
            {1, RunThroughputRow},    {2, RunLatencyRow},       {3, RunReactionRow},
            {4, RunStoreScaleRow},    {5, RunConcurrencyRow},   {6, RunHttpRow},
            {7, RunMemoryRow},        {8, RunProcessCostRow},   {9, RunStoreAgeRow},
            {10, RunStoreResultsRow}, {11, RunHttpEndToEndRow}, {12, RunHttpConcurrencyRow},
            {13, RunBrowseRow}};
        // Rows run in the order of the table, not of the command line: "--rows 5,1" runs 1 and
        // then 5. Progress goes to stderr, so stdout carries only the finished Markdown.
        for (const auto& [number, run] : rows) {
            if (options.rows.count(number) != 0) {
                std::cerr << "bench_compare: row " << number << "\n";
                run(context);
            }
        }
        // Reached only when every chosen row has returned. If one throws, neither the file nor the
        // printed table is produced.
        const std::string markdown = report.Markdown();
        // The temporary stream is closed at the end of this statement, so the file is written
        // before the table is printed.
        std::ofstream(options.outDir + "/results.md") << markdown;
        std::cout << markdown;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "bench_compare: " << error.what() << "\n";
        return 1;
    }
}
