// What a connect and a disconnect wait for: every started worker ready or
// ended, and no worker running.
#include "port_client/worker_census.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tessera::portlink {
namespace {

using std::chrono::milliseconds;

// Connection numbers of their own per test: the census is process-wide.
TEST(WorkerCensusTest, AConnectWaitsForEveryWorkerToBeReadyOrEnded) {
  constexpr std::uint64_t kConnection = 1001;
  for (int i = 0; i < 3; ++i) CensusWorkerStarted(kConnection);
  EXPECT_FALSE(WaitForWorkersReady(kConnection, milliseconds(0)));
  CensusWorkerReady(kConnection);
  CensusWorkerEnded(kConnection, /*was_ready=*/false);  // one never got its port device
  EXPECT_FALSE(WaitForWorkersReady(kConnection, milliseconds(0))) << "one is still on its way";

  std::thread late([] { CensusWorkerReady(kConnection); });
  EXPECT_TRUE(WaitForWorkersReady(kConnection, std::chrono::seconds(30)));
  late.join();

  // A ready worker that ends leaves the count of the ready with it.
  CensusWorkerEnded(kConnection, /*was_ready=*/true);
  CensusWorkerStarted(kConnection);
  EXPECT_FALSE(WaitForWorkersReady(kConnection, milliseconds(0)));
  CensusWorkerEnded(kConnection, /*was_ready=*/false);
  CensusWorkerEnded(kConnection, /*was_ready=*/true);
  EXPECT_TRUE(WaitForWorkersReady(kConnection, milliseconds(0)));
}

TEST(WorkerCensusTest, ADisconnectWaitsUntilNoWorkerRuns) {
  constexpr std::uint64_t kOld = 2001, kNew = 2002;
  const unsigned before = RunningWorkers();
  CensusWorkerStarted(kOld);
  CensusWorkerStarted(kNew);
  EXPECT_EQ(RunningWorkers(), before + 2);
  EXPECT_FALSE(WaitForNoWorkers(milliseconds(0)));
  CensusWorkerEnded(kOld, false);
  std::thread last([] { CensusWorkerEnded(kNew, true); });
  EXPECT_EQ(WaitForNoWorkers(std::chrono::seconds(30)), before == 0);
  last.join();
  EXPECT_EQ(RunningWorkers(), before);
}

}  // namespace
}  // namespace tessera::portlink
