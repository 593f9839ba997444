// The benchmark's results as Markdown: one table per comparison, then every
// target with its figure and whether it was met.
#pragma once

#include "sample_stats.h"

#include <string>
#include <vector>

namespace bench {

struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

struct Section {
    std::string title;
    std::vector<std::string> notes;
    Table table;
};

struct TargetCheck {
    std::string target;
    std::string figure;
    bool met = false;
    // How the figure's requests reached the module.
    std::string transport = "webapi-host spawned per request";
    // The same target measured through a webapi-host --scgi front; empty when not measured so.
    std::string frontFigure{};
    bool frontMet = false;
};

class Report {
public:
    void Add(Section section) { sections_.push_back(std::move(section)); }
    void AddTarget(TargetCheck check) { targets_.push_back(std::move(check)); }
    void AddMachineNote(std::string note) { machine_.push_back(std::move(note)); }
    std::string Markdown() const;

private:
    std::vector<std::string> machine_;
    std::vector<Section> sections_;
    std::vector<TargetCheck> targets_;
};

// "850 µs", "12.3 ms", "1.62 s".
std::string FormatSeconds(double seconds);
// "12.3 ms (11.9–13.0)": the median and the p10–p90 range.
std::string FormatMedianSpread(const Summary& summary);
std::string FormatRatio(double ratio);
std::string FormatKiB(long kib);

}  // namespace bench
