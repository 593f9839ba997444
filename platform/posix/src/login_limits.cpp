/*
 * Works out a login's resource limits from limits.conf and the .conf files of limits.d, laid over
 * a base set of limits. Each line is matched to the login by its domain, converted to the kernel's
 * unit, and applied unless a stronger rank already set that limit. Soft and hard limits keep
 * separate ranks. The reading order matters, since the later of two equally ranked lines wins, and
 * soft limits are cut to the hard ones only after the last file.
 */
#include "zuvo_posix/login_limits.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace zuvo::posix {

namespace {

// pam_limits' ranks: lower ones win over higher ones, equal ones the later line.
enum Rank { kUserRank = 0, kGroupRank = 1, kEveryoneRank = 3, kBaseRank = 9 };

struct Item {
    const char* name;
    int resource;
    rlim_t unit;  // the file's unit in the kernel's: KiB, minutes, or one
};

const Item kItems[] = {
    {"core", RLIMIT_CORE, 1024},      {"data", RLIMIT_DATA, 1024},
    {"fsize", RLIMIT_FSIZE, 1024},    {"memlock", RLIMIT_MEMLOCK, 1024},
    {"nofile", RLIMIT_NOFILE, 1},     {"rss", RLIMIT_RSS, 1024},
    {"stack", RLIMIT_STACK, 1024},    {"cpu", RLIMIT_CPU, 60},
    {"nproc", RLIMIT_NPROC, 1},       {"as", RLIMIT_AS, 1024},
    {"locks", RLIMIT_LOCKS, 1},       {"sigpending", RLIMIT_SIGPENDING, 1},
    {"msgqueue", RLIMIT_MSGQUEUE, 1}, {"nice", RLIMIT_NICE, 1},
    {"rtprio", RLIMIT_RTPRIO, 1},
};

// The whole text must be digits: an empty text, "12k", "-5" and a number too large for the type
// all give none.
std::optional<unsigned long long> Number(const std::string& text) {
    unsigned long long value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "MIN:", ":MAX", "MIN:MAX" or "ID"; a prefix "@" has been taken off for group ids.
bool InRange(const std::string& range, unsigned long long id) {
    const std::size_t colon = range.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string low = range.substr(0, colon);
    const std::string high = range.substr(colon + 1);
    // An open end takes the type's extreme: "1000:" covers 1000 and up, ":500" covers 0 to 500. An
    // end that isn't a number makes the range match nothing.
    const auto lowValue = low.empty() ? std::optional<unsigned long long>(0) : Number(low);
    const auto highValue = high.empty() ? std::optional<unsigned long long>(~0ULL) : Number(high);
    return lowValue && highValue && *lowValue <= id && id <= *highValue;
}

// The rank with which a line's domain names the login; none when it does not.
std::optional<Rank> RankOf(const std::string& domain, const LoginOf& login) {
    if (domain == "*") {
        return kEveryoneRank;
    }
    if (domain == login.user) {
        return kUserRank;
    }
    if (domain.size() > 1 && domain[0] == '@') {
        const std::string group = domain.substr(1);
        // The text after "@" is tried as a group name first, then as a range that any one of the
        // login's group ids may fall in.
        const bool named = std::find(login.groupNames.begin(), login.groupNames.end(), group) !=
                               login.groupNames.end() ||
                           std::any_of(login.groups.begin(), login.groups.end(),
                                       [&](gid_t gid) { return InRange(group, gid); });
        return named ? std::optional<Rank>(kGroupRank) : std::nullopt;
    }
    // A range of uids ranks as a group does, so a line with the user's own name beats it.
    if (InRange(domain, login.uid)) {
        return kGroupRank;
    }
    return std::nullopt;
}

std::optional<rlim_t> Value(const std::string& text, const Item& item) {
    if (text == "unlimited" || text == "infinity" || text == "-1") {
        return RLIM_INFINITY;
    }
    if (item.resource == RLIMIT_NICE) {
        // The file gives a nice value (-20 to 19), the kernel takes 20 minus it.
        int nice = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), nice);
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
            return std::nullopt;
        }
        // A nice value of -5 becomes 25; -30 is clamped to -20 and becomes 40, the highest result.
        return static_cast<rlim_t>(20 - std::clamp(nice, -20, 19));
    }
    const auto value = Number(text);
    if (!value) {
        return std::nullopt;
    }
    // Dividing first keeps the product from wrapping round to a small limit. A "cpu" of 5 becomes
    // 300 seconds, a "core" of 8 becomes 8192 bytes; what would overflow counts as unlimited.
    return *value > RLIM_INFINITY / item.unit ? RLIM_INFINITY : *value * item.unit;
}

// Limits with the rank of the line that set each one, both indexed by the RLIMIT_ number.
struct Ranked {
    ResourceLimits limits;
    std::array<Rank, RLIM_NLIMITS> softRank;
    std::array<Rank, RLIM_NLIMITS> hardRank;
};

void Apply(rlim_t& limit, Rank& held, Rank rank, rlim_t value) {
    if (rank <= held) {
        limit = value;
        held = rank;
    }
}

void ReadFile(const std::string& path, const LoginOf& login, Ranked& ranked) {
    // A file that can't be opened yields no lines, so it leaves the limits as they are.
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string domain, type, itemName, valueText;
        // A line with fewer than four words, blank and comment lines included, is skipped; words
        // after the fourth are ignored.
        if (!(words >> domain >> type >> itemName >> valueText)) {
            continue;
        }
        const Item* item = std::find_if(std::begin(kItems), std::end(kItems),
                                        [&](const Item& i) { return itemName == i.name; });
        const std::optional<Rank> rank = RankOf(domain, login);
        if (item == std::end(kItems) || !rank) {
            continue;
        }
        const std::optional<rlim_t> value = Value(valueText, *item);
        if (!value) {
            continue;
        }
        rlimit& limit = ranked.limits[static_cast<std::size_t>(item->resource)];
        const auto index = static_cast<std::size_t>(item->resource);
        // "-" sets both limits; a type that is none of the three sets neither.
        if (type == "soft" || type == "-") {
            Apply(limit.rlim_cur, ranked.softRank[index], *rank, *value);
        }
        if (type == "hard" || type == "-") {
            Apply(limit.rlim_max, ranked.hardRank[index], *rank, *value);
        }
    }
}

std::vector<std::string> ConfFilesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // A file named just ".conf" and hidden files are left out.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0 && name[0] != '.') {
            names.push_back(folder + "/" + name);
        }
    }
    closedir(dir);
    // readdir gives no fixed order. Sorted, "20-b.conf" is read after "10-a.conf" and wins at
    // equal rank.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

ResourceLimits LoginBaseLimits() {
    ResourceLimits limits{};
    for (std::size_t resource = 0; resource < limits.size(); ++resource) {
        getrlimit(static_cast<int>(resource), &limits[resource]);
    }
    constexpr rlim_t kKernelOpenFiles = 1024;
    rlimit& files = limits[RLIMIT_NOFILE];
    // The process's own soft limit may have been raised; a login starts from 1024, or from the
    // hard limit when that is lower.
    files.rlim_cur = std::min(files.rlim_max, kKernelOpenFiles);
    return limits;
}

ResourceLimits LoginLimits(const LoginOf& login, const ResourceLimits& base,
                           const std::string& root) {
    Ranked ranked{base, {}, {}};
    // The base has the weakest rank, so any matching line replaces it.
    ranked.softRank.fill(kBaseRank);
    ranked.hardRank.fill(kBaseRank);
    ReadFile(root + "/limits.conf", login, ranked);
    for (const std::string& path : ConfFilesOf(root + "/limits.d")) {
        ReadFile(path, login, ranked);
    }
    for (rlimit& limit : ranked.limits) {
        // A soft 8192 under a hard 4096 becomes 4096; setrlimit refuses a soft limit above the
        // hard one.
        limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    }
    return ranked.limits;
}

}  // namespace zuvo::posix
