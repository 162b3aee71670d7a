#pragma once

// A cost and its floor measured in the same run, round by round. Which of
// the two goes first alternates, so that a disk flush or a warm cache left by
// one never lands on the same side every time.

#include <algorithm>
#include <utility>
#include <vector>

namespace kelto::bench {

// Each side is called with the round's index and gives the microseconds it
// measured itself; the first `warm_up` rounds are not kept.
template <class First, class Second>
std::pair<std::vector<double>, std::vector<double>> interleaved(int rounds, int warm_up, First&& first,
                                                                Second&& second) {
  std::vector<double> firsts, seconds;
  for (int i = 0; i < rounds + warm_up; ++i) {
    double a = 0;
    double b = 0;
    if (i % 2 == 0) {
      a = first(i);
      b = second(i);
    } else {
      b = second(i);
      a = first(i);
    }
    if (i >= warm_up) {
      firsts.push_back(a);
      seconds.push_back(b);
    }
  }
  return {std::move(firsts), std::move(seconds)};
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace kelto::bench
