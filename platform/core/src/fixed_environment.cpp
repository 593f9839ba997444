#include "fixed_environment.h"

#include "zuvo_posix/process_start.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace corx {

namespace {

char gPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char gLocale[] = "LC_ALL=C";
char* const gToolEnvironment[] = {gPath, gLocale, nullptr};

const char kSettingPrefix[] = "ZUVO_";

// The bytes [start, end) that exec filled with the environment, as /proc/self/stat tells.
bool ExecEnvironment(char*& start, char*& end) {
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // env_start and env_end are the 50th and 51st fields.
    std::vector<std::string> fields;
    if (!zuvo::posix::StatFieldsFromState(stat, fields) || fields.size() <= 51 - 3) {
        return false;
    }
    unsigned long long first = 0;
    unsigned long long last = 0;
    if (!(std::istringstream(fields[50 - 3]) >> first) ||
        !(std::istringstream(fields[51 - 3]) >> last) || first == 0 || last < first) {
        return false;
    }
    start = reinterpret_cast<char*>(first);
    end = reinterpret_cast<char*>(last);
    return true;
}

}  // namespace

char* const* ToolEnvironment() { return gToolEnvironment; }

void KeepOnlyWorkerEnvironment() {
    // The kept entries, one after another with their NULs, as exec lays them out.
    std::string kept = std::string(gPath) + '\0' + gLocale + '\0';
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kSettingPrefix, sizeof kSettingPrefix - 1) == 0) {
            kept.append(*entry).push_back('\0');
        }
    }
    // Never freed: environ points into them for the rest of the process's life, exit included.
    static std::vector<char>& heapCopy = *new std::vector<char>;
    static std::vector<char*>& entries = *new std::vector<char*>;
    char* start = nullptr;
    char* end = nullptr;
    char* storage = nullptr;
    if (ExecEnvironment(start, end)) {
        const std::size_t size = static_cast<std::size_t>(end - start);
        std::memset(start, 0, size);
        // In place where it fits, so that /proc/PID/environ shows the environment in force.
        if (kept.size() <= size) {
            std::copy(kept.begin(), kept.end(), start);
            storage = start;
        }
    }
    if (storage == nullptr) {
        heapCopy.assign(kept.begin(), kept.end());
        storage = heapCopy.data();
    }
    entries.clear();
    for (std::size_t at = 0; at < kept.size(); at += std::strlen(storage + at) + 1) {
        entries.push_back(storage + at);
    }
    entries.push_back(nullptr);
    environ = entries.data();
}

}  // namespace corx
