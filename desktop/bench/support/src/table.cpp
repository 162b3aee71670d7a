#include "kelto_bench/table.hpp"

#include <algorithm>
#include <cstdio>

namespace kelto::bench {

Spread spread(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const std::size_t half = samples.size() / 2;
  const double median = samples.size() % 2 == 1 ? samples[half] : (samples[half - 1] + samples[half]) / 2;
  return {median, samples.back()};
}

namespace {

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string milliseconds(double ms) { return formatted("%.2f ms", ms); }
std::string microseconds(double us) { return formatted("%.1f us", us); }
std::string nanoseconds(double ns) { return formatted("%.1f ns", ns); }
std::string rate(double per_second, std::string_view unit) {
  return formatted("%.1f", per_second) + " " + std::string(unit);
}

std::string at_most(double ratio, double limit) {
  return formatted("<= %.2gx", limit) + (ratio <= limit ? " met" : " MISSED");
}

std::string at_least(double ratio, double limit) {
  return formatted(">= %.2gx", limit) + (ratio >= limit ? " met" : " MISSED");
}

void row(std::string_view figure, std::string_view measured, std::string_view floor, double ratio,
         std::string_view goal) {
  std::printf("row\t%.*s\t%.*s\t%.*s\t%.2fx\t%.*s\n", static_cast<int>(figure.size()), figure.data(),
              static_cast<int>(measured.size()), measured.data(), static_cast<int>(floor.size()), floor.data(), ratio,
              static_cast<int>(goal.size()), goal.data());
  std::fflush(stdout);
}

}  // namespace kelto::bench
