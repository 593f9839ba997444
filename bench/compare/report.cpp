/*
 * Renders the gathered machine notes, sections and target checks into one Markdown string, and
 * turns raw numbers into the short texts shown in its cells. Markdown reads the report's lists in
 * the order they were filled and changes none of them, so it can be called again. The formatters
 * hold no state; FormatMedianSpread builds on FormatSeconds, so each of its three figures picks
 * its own unit.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace bench {

namespace {

void WriteTable(std::ostringstream& out, const Table& table) {
    auto writeRow = [&](const std::vector<std::string>& cells) {
        out << "|";
        for (const std::string& cell : cells) {
            // Cells are written unescaped, so they must not contain a pipe or a newline.
            out << " " << cell << " |";
        }
        out << "\n";
    };
    writeRow(table.header);
    out << "|";
    for (std::size_t i = 0; i < table.header.size(); ++i) {
        out << "---|";
    }
    out << "\n";
    for (const auto& row : table.rows) {
        writeRow(row);
    }
}

}  // namespace

std::string Report::Markdown() const {
    std::ostringstream out;
    out << "# ZUVO.Tarnel.MD5 against running openssl by hand\n\n";
    for (const std::string& note : machine_) {
        out << "- " << note << "\n";
    }
    for (const Section& section : sections_) {
        out << "\n## " << section.title << "\n\n";
        for (const std::string& note : section.notes) {
            out << note << "\n";
        }
        // The blank line ends the paragraph of notes, so that the table after it is not read as
        // more of its text.
        if (!section.notes.empty()) {
            out << "\n";
        }
        WriteTable(out, section.table);
    }
    if (!targets_.empty()) {
        Table table{
            {"target", "figure", "its requests", "met", "via the SCGI front", "met via the front"},
            {}};
        for (const TargetCheck& check : targets_) {
            // frontMet counts only when there is a front figure; otherwise its column gets a dash
            // and not a failure.
            const bool viaFront = !check.frontFigure.empty();
            table.rows.push_back({check.target, check.figure, check.transport,
                                  check.met ? "yes" : "**no**",
                                  viaFront ? check.frontFigure : "not measured",
                                  viaFront ? (check.frontMet ? "yes" : "**no**") : "—"});
        }
        out << "\n## Targets\n\n";
        WriteTable(out, table);
    }
    return out.str();
}

std::string FormatSeconds(double seconds) {
    const double magnitude = std::fabs(seconds);
    const char* unit = "s";
    double value = seconds;
    if (magnitude < 1e-3) {
        unit = "µs";
        value = seconds * 1e6;
    } else if (magnitude < 1) {
        unit = "ms";
        value = seconds * 1e3;
    }
    const double shown = std::fabs(value);
    // Keeps about three significant digits: 0.0123 s becomes 12.3 with one decimal, 0.00085 s
    // becomes 850 with none, and 1.62 s keeps two.
    const int decimals = shown >= 100 ? 0 : shown >= 10 ? 1 : 2;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

std::string FormatMedianSpread(const Summary& summary) {
    return FormatSeconds(summary.median) + " (" + FormatSeconds(summary.p10) + "–" +
           FormatSeconds(summary.p90) + ")";
}

std::string FormatRatio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ratio);
    return text;
}

std::string FormatKiB(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

}  // namespace bench
