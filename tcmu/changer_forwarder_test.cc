#include "tcmu/changer_forwarder.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/driver_buffer.h"
#include "testing/machine_root.h"

namespace tessera::tcmu {
namespace {

// No driver and no tape engine in a fresh machine root: every command, data
// or not, is answered at once with NOT READY, and each one tries again.
TEST(ChangerForwarderTest, AGoneHostSideAnswersNotReadyEveryTime) {
  testing::ScopedMachineRoot machine;
  ChangerForwarder forwarder(VirtualAddress{1, 0, 0, 0});
  const std::vector<std::uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
  const std::vector<std::uint8_t> tur = {0x00, 0, 0, 0, 0, 0};
  for (const auto* cdb : {&inquiry, &tur, &inquiry}) {
    SCOPED_TRACE(static_cast<int>((*cdb)[0]));
    Command command;
    command.cdb = *cdb;
    command.data_length = (*cdb)[4];
    command.direction = command.data_length ? DataDirection::kIn : DataDirection::kNone;
    Answer answer = forwarder.Forward(command);
    EXPECT_EQ(2, answer.scsi_status);
    ASSERT_GE(answer.sense.size(), 14u);
    EXPECT_EQ(0x02, answer.sense[2] & 0x0F);
    EXPECT_EQ(0x08, answer.sense[12]);
    EXPECT_TRUE(answer.data.empty());
  }
}

// The answer always comes before the kernel gives up on the command.
TEST(ChangerForwarderTest, TheHostsDeadlineEndsBeforeTheBackstoresTimeOut) {
  EXPECT_EQ(300u, HostTimeoutSeconds(0xA5));
  EXPECT_EQ(60u, HostTimeoutSeconds(0x00));
  EXPECT_EQ(300u, HostTimeoutSeconds(0xA5, 330));
  EXPECT_EQ(19u, HostTimeoutSeconds(0xA5, 20));
  EXPECT_EQ(19u, HostTimeoutSeconds(0x00, 20));
  EXPECT_EQ(1u, HostTimeoutSeconds(0x07, 1));
}

TEST(ChangerForwarderTest, DataInIsWhatTheDriverCarries) {
  EXPECT_EQ(1024u, DataInLength(1024));
  EXPECT_EQ(std::size_t{kDriverDataCapacity}, DataInLength(kDriverDataCapacity));
  EXPECT_EQ(std::size_t{kDriverDataCapacity}, DataInLength(131000 + kDriverDataCapacity));
  EXPECT_EQ(std::size_t{kDriverDataCapacity}, DataInLength(1u << 20));
}

}  // namespace
}  // namespace tessera::tcmu
