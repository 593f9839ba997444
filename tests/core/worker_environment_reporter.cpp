// Started by the core tests with an environment of their choosing: forks a worker with
// CORXProcFork, and the worker writes to the file named by its argument the environment it
// sees, one entry a line, then a line "--", then the bytes of its /proc/self/environ.
#include "corx_core.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        return 2;
    }
    const int pid = CORXProcFork();
    if (pid != 0) {
        return pid > 0 ? 0 : 1;
    }
    std::string report;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        report += std::string(*entry) + "\n";
    }
    std::ifstream proc("/proc/self/environ", std::ios::binary);
    report += "--\n" +
              std::string(std::istreambuf_iterator<char>(proc), std::istreambuf_iterator<char>());
    const std::string partial = std::string(argv[1]) + ".partial";
    std::ofstream(partial, std::ios::binary) << report;
    std::rename(partial.c_str(), argv[1]);
    _exit(0);
}
