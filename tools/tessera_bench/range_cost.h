// What a virtual library's READ ELEMENT STATUS costs against the elements it
// owns, on a realistic library (changer-sim --latency realistic) of 20, 200,
// 2000 and 24,000 slots and 32 drives split 12 ways: virtual library 0's
// READ ELEMENT STATUS of every element with volume tags (b), against the
// range commands straight to the library that read exactly its elements (c):
// one command, element type 0 with volume tags, per run of its elements that
// lie next to each other among the library's. Also whether the virtual
// answer counts every element the virtual library owns.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tessera_bench/measurement.h"

namespace tessera::bench {

// (b)/(c) median at most this, on 2000 slots split 12 ways.
inline constexpr double kMaxRangeRatio = 1.2;

struct RangeCostTarget {
  std::string name;
  double value = 0;
  bool measured = false;
  bool met = false;
};

// Measures and prints the table on `out` (progress on `progress`); appends
// its targets to `targets`. Returns the number of commands that failed, or
// -1 when a machine could not start.
long RunRangeCostTable(bool quick, const std::atomic<bool>& stop, std::ostream& out,
                       std::ostream& progress, std::vector<RangeCostTarget>* targets);

}  // namespace tessera::bench
