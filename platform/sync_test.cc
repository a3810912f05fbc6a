/*
 * Exercises CriticalSection, Semaphore, Event and NamedMutex through their public calls, with
 * short real sleeps to let a second thread reach its wait. The NamedMutex tests that open one
 * first create a ScopedMachineRoot, because the constructor finds the lock folder through the
 * machine root. Contention is produced in three ways: between threads on one object, between two
 * objects of one name, and against a helper process. The helper reports back through its exit code
 * or through an output file that StartHolder polls.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedMachineRoot;
using testing::Subprocess;

// ---- CriticalSection --------------------------------------------------------

// With or without a spin: recursive for its owner, and exclusive, also for
// threads that give up spinning and sleep (a hold far longer than the spin).
TEST(CriticalSectionTest, RecursiveAndExclusiveWithOrWithoutASpin) {
  // Zero sends Enter straight to the recursive mutex; 50 microseconds goes through SpinOrLock,
  // except on one CPU, where the constructor leaves the spin at zero.
  for (const auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(50)}) {
    SCOPED_TRACE(spin.count());
    CriticalSection cs(spin);
    cs.Enter();
    cs.Enter();
    cs.Leave();
    std::atomic<bool> entered{false};
    std::thread other([&] {
      cs.Enter();
      entered = true;
      cs.Leave();
    });
    // A thread that starts late cannot fail the check below, since one Enter is still outstanding
    // and `entered` must stay false however the threads are scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load()) << "entered while the owner still held it once";
    cs.Leave();
    other.join();
    EXPECT_TRUE(entered.load());

    // Deliberately not atomic: only the lock keeps increments from being lost, so a gap in
    // exclusion would show as a total below 80000.
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          CriticalSectionLock lock(cs);
          ++count;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(4 * 20000, count);
  }
}

// ---- Semaphore --------------------------------------------------------------

TEST(SemaphoreTest, ReleaseBeyondMaximumIsRefusedAndKeepsTheCount) {
  // One unit of two is present, so releasing 2 exceeds the room of 2 - 1 = 1 and must leave
  // `previous` at -1. Releasing 1 then fits and reports the old count, 1; with the count at 2
  // there is no room for another.
  Semaphore sem(1, 2);
  LONG previous = -1;
  EXPECT_FALSE(sem.Release(2, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1);
  EXPECT_FALSE(sem.Release(0));
  ASSERT_TRUE(sem.Release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(sem.Release(1));

  // Exactly two units are there to take.
  EXPECT_EQ(sem.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(sem.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(sem.Wait(0), WAIT_TIMEOUT);
}

TEST(SemaphoreTest, WaitTimesOutWhenEmptyAndWakesOnRelease) {
  Semaphore sem(0, 1);
  // Taken before Wait computes its own deadline from the same clock, so the measured time cannot
  // come out shorter than the scaled timeout.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sem.Wait(1000), WAIT_TIMEOUT);
  // 1000 ms at the test scale of 0.01.
  EXPECT_GE(std::chrono::steady_clock::now() - start, ScaledWait(1000));

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sem.Release();
  });
  // Works in either order: a release that comes before this wait leaves the count at 1, and the
  // wait takes it without sleeping.
  EXPECT_EQ(sem.Wait(INFINITE), WAIT_OBJECT_0);
  releaser.join();
  EXPECT_EQ(sem.Wait(0), WAIT_TIMEOUT);
}

// ---- Event ------------------------------------------------------------------

TEST(EventTest, ManualStaysSetAutoResetsOnTheWaitThatSeesIt) {
  struct Case {
    bool manual;
    DWORD second_wait;
  };
  for (Case c : {Case{true, WAIT_OBJECT_0}, Case{false, WAIT_TIMEOUT}}) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    Event event(c.manual, false);
    EXPECT_EQ(event.Wait(10), WAIT_TIMEOUT);
    event.Set();
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), c.second_wait);
    // For both kinds, a Set that is followed by Reset before anyone waits leaves nothing for a
    // later wait to see.
    event.Set();
    event.Reset();
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
  }
}

TEST(EventTest, ManualSetWakesEveryWaiter) {
  Event event(true, false);
  std::atomic<int> woken{0};
  std::thread a([&] { woken += event.Wait(INFINITE) == WAIT_OBJECT_0; });
  std::thread b([&] { woken += event.Wait(INFINITE) == WAIT_OBJECT_0; });
  // A waiter that is still not blocked after this sleep finds the event set when it arrives. An
  // auto-reset event would let just one of the two through and leave a join hanging.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  event.Set();
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
}

// ---- NamedMutex -------------------------------------------------------------

std::string HelperPath() { return std::string(TESSERA_TEST_BIN_DIR) + "/platform_named_mutex"; }

// A file that does not exist yet reads as an empty string, which lets StartHolder poll before the
// helper has written anything.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts a helper that takes the mutex and keeps it until killed.
void StartHolder(std::unique_ptr<Subprocess>* holder, const std::string& name,
                 const fs::path& output) {
  *holder = std::make_unique<Subprocess>(std::vector<std::string>{HelperPath(), "hold", name},
                                         output.string());
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends early if the helper exits, showing its output. A fatal assertion only returns from this
  // function, so the caller has to wrap the call in ASSERT_NO_FATAL_FAILURE.
  while (ReadFile(output).find("held") == std::string::npos) {
    ASSERT_TRUE((*holder)->running()) << ReadFile(output);
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns the helper's exit code, which the tests read as 0 for a mutex it could take and 1 for a
// timeout.
int TryInOtherProcess(const std::string& name) {
  Subprocess child({HelperPath(), "try", name});
  return child.WaitExitCode();
}

TEST(NamedMutexTest, ExcludesAcrossProcesses) {
  ScopedMachineRoot root;
  NamedMutex mutex("LIB0001-TESSERA_UID_0");
  ASSERT_TRUE(mutex.ok()) << mutex.error();
  ASSERT_EQ(mutex.Wait(INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(TryInOtherProcess(mutex.name()), 1);  // timed out
  ASSERT_TRUE(mutex.Release());
  EXPECT_EQ(TryInOtherProcess(mutex.name()), 0);
  // The other process released it cleanly: no abandonment reported here.
  EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());
}

TEST(NamedMutexTest, KilledHolderReleasesItAsAbandoned) {
  ScopedMachineRoot root;
  const std::string name = "killed-holder";
  std::unique_ptr<Subprocess> holder;
  ASSERT_NO_FATAL_FAILURE(StartHolder(&holder, name, root.path() / "holder.out"));

  NamedMutex mutex(name);
  ASSERT_TRUE(mutex.ok());
  // The timeout also gives up this object's in-process claim, without which the later Wait on it
  // could not succeed.
  EXPECT_EQ(mutex.Wait(500), WAIT_TIMEOUT);
  // The helper dies without calling Release: its flock goes with the descriptor, but its pid stays
  // in the lock file, and that nonzero record turns the next Wait into WAIT_ABANDONED.
  holder->Kill();
  holder->Wait();
  EXPECT_EQ(mutex.Wait(INFINITE), WAIT_ABANDONED);
  ASSERT_TRUE(mutex.Release());
  // Released properly now, so the next owner hears nothing of the old death.
  EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(mutex.Release());
}

TEST(NamedMutexTest, TwoObjectsOfOneNameExcludeWithinAProcess) {
  ScopedMachineRoot root;
  NamedMutex first("shared");
  NamedMutex second("shared");
  ASSERT_EQ(first.Wait(0), WAIT_OBJECT_0);
  // The second object has no owner of its own, so it passes the in-process turn at once and times
  // out polling flock.
  EXPECT_EQ(second.Wait(100), WAIT_TIMEOUT);
  EXPECT_TRUE(first.Release());
  EXPECT_EQ(second.Wait(0), WAIT_OBJECT_0);
  EXPECT_TRUE(second.Release());
}

TEST(NamedMutexTest, RecursiveForTheOwnerExclusiveForOtherThreads) {
  ScopedMachineRoot root;
  NamedMutex mutex("recursive");
  ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0);

  auto other_thread = [&](DWORD timeout) {
    DWORD got = WAIT_FAILED;
    bool released = true;
    std::thread t([&] {
      // Must be refused without lowering the owner's depth; otherwise the checks below on the
      // remaining level would fail.
      released = mutex.Release();  // not the owner
      got = mutex.Wait(timeout);
      if (got == WAIT_OBJECT_0) mutex.Release();
    });
    t.join();
    EXPECT_FALSE(released);
    return got;
  };
  EXPECT_EQ(other_thread(50), WAIT_TIMEOUT);
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(other_thread(50), WAIT_TIMEOUT);  // one level still held
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  EXPECT_EQ(other_thread(50), WAIT_OBJECT_0);
}

TEST(NamedMutexTest, WaiterOnAnotherThreadGetsItOnRelease) {
  ScopedMachineRoot root;
  NamedMutex mutex("handover");
  ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
  DWORD got = WAIT_FAILED;
  // The waiter sleeps on the condition variable, not on flock. Release clears the pid record
  // before it wakes the waiter, hence WAIT_OBJECT_0 and not WAIT_ABANDONED.
  std::thread waiter([&] {
    got = mutex.Wait(INFINITE);
    mutex.Release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(mutex.Release());
  waiter.join();
  EXPECT_EQ(got, WAIT_OBJECT_0);
}

TEST(NamedMutexTest, NamesStayInsideTheMutexFolder) {
  ScopedMachineRoot root;
  const fs::path dir = RunDir() / "mutex";
  // The explicit length 8 keeps the bytes after the NUL. The last two names overflow the limit:
  // 300 slashes encode to 900 characters, cut to 61 whole escapes (183) plus the 17-character hash
  // suffix, exactly 200.
  for (const std::string& name : std::vector<std::string>{
           "../escape", "..", ".", "a/b", "/abs/path", "Global\\x", "%2E%2E",
           std::string("nul\0byte", 8), std::string(300, '/'), std::string(1000, 'x')}) {
    SCOPED_TRACE(name);
    std::string encoded = NamedMutex::EncodeName(name);
    EXPECT_EQ(encoded.find('/'), std::string::npos);
    EXPECT_NE(encoded, ".");
    EXPECT_NE(encoded, "..");
    EXPECT_LE(encoded.size(), 200u);

    NamedMutex mutex(name);
    ASSERT_TRUE(mutex.ok()) << mutex.error();
    ASSERT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(fs::is_regular_file(dir / encoded));
    EXPECT_TRUE(mutex.Release());
  }
  // Nothing was made anywhere but in the mutex folder.
  for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), dir) << entry.path();
    }
  }
}

TEST(NamedMutexTest, EncodingKeepsNamesApart) {
  EXPECT_EQ(NamedMutex::EncodeName("LIB-01_a"), "LIB-01_a");
  // The percent sign is escaped too, so "%41" becomes "%2541" and cannot meet "A".
  EXPECT_EQ(NamedMutex::EncodeName("a b/.%"), "a%20b%2F%2E%25");
  // The escape of one name never equals the plain spelling of another.
  EXPECT_NE(NamedMutex::EncodeName("%41"), NamedMutex::EncodeName("A"));
  // Long names that share a head still map to different files.
  std::string head(400, 'n');
  // Both keep the same 183 leading characters and differ only in the hash, which is taken over the
  // whole original name.
  EXPECT_NE(NamedMutex::EncodeName(head + "1"), NamedMutex::EncodeName(head + "2"));
  EXPECT_NE(NamedMutex::EncodeName(std::string(300, '.')),
            NamedMutex::EncodeName(std::string(301, '.')));
}

TEST(NamedMutexTest, EmptyNameDoesNotOpen) {
  ScopedMachineRoot root;
  NamedMutex mutex("");
  EXPECT_FALSE(mutex.ok());
  EXPECT_EQ(mutex.error(), ERROR_INVALID_PARAMETER);
  // The constructor returned before opening a file, so Wait fails on the missing descriptor
  // instead of timing out.
  EXPECT_EQ(mutex.Wait(0), WAIT_FAILED);
}

}  // namespace
}  // namespace tessera::platform
