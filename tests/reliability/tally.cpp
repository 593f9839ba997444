/*
 * Prints outcome counts as a distribution and reads numeric settings from the environment.
 * TrialSeed asks SettingOr for a seed, draws one when none is given, and prints the one in use.
 */
#include "tally.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

namespace reliability {

int Tally::Count(const std::string& name) const {
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

int Tally::Total() const {
    int total = 0;
    for (const auto& entry : counts_) {
        total += entry.second;
    }
    return total;
}

std::string Tally::Report(const std::string& title) const {
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [name, count] : counts_) {
        // Negated counts let plain ascending order put the largest first and break ties by name:
        // a=2, b=5, c=2 sort as (-5,b), (-2,a), (-2,c).
        sorted.emplace_back(-count, name);
    }
    std::sort(sorted.begin(), sorted.end());
    std::ostringstream text;
    text << title << " (" << Total() << "):\n";
    for (const auto& [negated, name] : sorted) {
        text << "  " << -negated << "  " << name << "\n";
    }
    return text.str();
}

long SettingOr(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Negative numbers and trailing text fall back too: "12" gives 12, while "12x" and "-3" give
    // the fallback. That leaves -1 free to mean "not set" in TrialSeed.
    return *end == '\0' && value >= 0 ? value : fallback;
}

unsigned TrialSeed() {
    const long given = SettingOr("ZUVO_RELIABILITY_SEED", -1);
    const unsigned seed = given >= 0 ? static_cast<unsigned>(given) : std::random_device()();
    std::cout << "seed " << seed << " (replay with ZUVO_RELIABILITY_SEED=" << seed << ")\n";
    return seed;
}

}  // namespace reliability
