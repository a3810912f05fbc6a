// What the registry store's check costs: the check every new connection
// makes before its first call (SQLite's integrity check, the schema, the seal
// over every key and value), and a write, which keeps the seal. On a store
// of a typical machine (two libraries of four drives, split in two each) and
// on the largest one the tape engine allows (255 device sections).
//
// Not thread-safe; the main thread runs it. Each store lives in a machine
// root of its own, made and removed here; TESSERA_MACHINE is restored after.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tessera::bench {

struct StoreFigures {
  std::string name;
  int sections = 0;
  long keys = 0, values = 0;
  long bytes = 0;           // the store file
  double open_median_us = 0;
  double open_worst_us = 0;
  double write_median_us = 0;  // one value, its own transaction
};

// `rounds` connections opened and `rounds` writes for each store.
std::vector<StoreFigures> MeasureStoreChecks(int rounds, std::ostream& progress);

void PrintStoreFigures(std::ostream& out, const std::vector<StoreFigures>& figures);

}  // namespace tessera::bench
