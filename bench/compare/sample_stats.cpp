/*
 * Turns lists of timings into percentiles and combines two lists sample by sample. Summarize has
 * Percentile sort a copy for each figure, so the caller's list keeps its round order. PairRatios
 * and PairDifferences depend on that order.
 */
#include "sample_stats.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bench {

// For 1, 2, 3, 4 and fraction 0.9 the rank is 2.7, so the result is 3 * 0.3 + 4 * 0.7 = 3.7. An
// empty list gives NaN.
double Percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return std::nan("");
    }
    std::sort(samples.begin(), samples.end());
    const double rank = fraction * static_cast<double>(samples.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(rank));
    // At fraction 1 `below` is already the last index, and the cap keeps `above` inside the list.
    const std::size_t above = std::min(below + 1, samples.size() - 1);
    const double weight = rank - static_cast<double>(below);
    return samples[below] * (1 - weight) + samples[above] * weight;
}

Summary Summarize(const std::vector<double>& samples) {
    Summary summary;
    summary.count = samples.size();
    summary.median = Percentile(samples, 0.5);
    summary.p10 = Percentile(samples, 0.1);
    summary.p90 = Percentile(samples, 0.9);
    summary.p99 = Percentile(samples, 0.99);
    summary.max = Percentile(samples, 1.0);
    return summary;
}

namespace {

template <typename Combine>
std::vector<double> Pairwise(const std::vector<double>& a, const std::vector<double>& b,
                             Combine combine) {
    // Unequal counts cannot come from the same rounds.
    if (a.size() != b.size()) {
        throw std::logic_error("paired samples of different counts");
    }
    std::vector<double> out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        out.push_back(combine(a[i], b[i]));
    }
    return out;
}

}  // namespace

std::vector<double> PairRatios(const std::vector<double>& a, const std::vector<double>& b) {
    return Pairwise(a, b, [](double x, double y) { return x / y; });
}

std::vector<double> PairDifferences(const std::vector<double>& a, const std::vector<double>& b) {
    return Pairwise(a, b, [](double x, double y) { return x - y; });
}

}  // namespace bench
