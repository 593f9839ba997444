// Counts of named outcomes, printed as a distribution.
#pragma once

#include <map>
#include <string>

namespace reliability {

class Tally {
public:
    void Add(const std::string& name) { ++counts_[name]; }
    int Count(const std::string& name) const;
    int Total() const;
    // One line per name, most frequent first.
    std::string Report(const std::string& title) const;

private:
    std::map<std::string, int> counts_;
};

// ZUVO_RELIABILITY_SEED when set (to replay a run), otherwise a fresh one; printed.
unsigned TrialSeed();

// A whole number from the environment; the fallback when unset or not a number.
long SettingOr(const char* name, long fallback);

}  // namespace reliability
