#pragma once

// How a benchmark reports: its own lines for a reader, then one row per
// figure that scripts/bench.sh gathers into a table of all benchmarks. A
// row is
//
//   row<TAB>figure<TAB>measured<TAB>floor<TAB>ratio<TAB>goal
//
// where the ratio is measured over floor for times and floor over measured
// for rates (above 1 is slower than the floor), except where the goal is
// stated as a share of the floor's throughput (at_least).

#include <string>
#include <string_view>
#include <vector>

namespace kelto::bench {

// The median and the largest of a set of samples.
struct Spread {
  double median = 0;
  double max = 0;
};
[[nodiscard]] Spread spread(std::vector<double> samples);

// "12.3 ms", "456.7 us", "1,234 /s" and the like, for the table's cells.
[[nodiscard]] std::string milliseconds(double ms);
[[nodiscard]] std::string microseconds(double us);
[[nodiscard]] std::string nanoseconds(double ns);
[[nodiscard]] std::string rate(double per_second, std::string_view unit);

// The goal cell: the limit and whether `ratio` keeps to it.
[[nodiscard]] std::string at_most(double ratio, double limit);
[[nodiscard]] std::string at_least(double ratio, double limit);

void row(std::string_view figure, std::string_view measured, std::string_view floor, double ratio,
         std::string_view goal = "");

}  // namespace kelto::bench
