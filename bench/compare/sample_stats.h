// Order statistics of timed samples and the ratios of paired samples.
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

struct Summary {
    std::size_t count = 0;
    double median = 0;
    double p10 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
};

// Linear interpolation between the two nearest ranks; fraction in [0, 1].
double Percentile(std::vector<double> samples, double fraction);
Summary Summarize(const std::vector<double>& samples);

// a[i] / b[i] for each pair taken in the same round.
std::vector<double> PairRatios(const std::vector<double>& a, const std::vector<double>& b);
// a[i] - b[i] for each pair taken in the same round.
std::vector<double> PairDifferences(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace bench
