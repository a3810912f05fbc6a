// Fuzz target for the request entry: one random DriverBuffer per input,
// against a split library whose physical changer is an in-process fake that
// answers with bytes and statuses taken from the input as well.
//
// Every run gets a fresh table (maps built or not, as the input says) and
// fresh locks, so that inputs do not depend on each other. The record is a
// heap block of exactly kDriverBufferSize bytes, so the sanitizers see any
// byte touched outside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulation/request_entry.h"
#include "emulation/testing/split_library.h"

namespace tessera::emulation {
namespace {

// An empty vector may have a null data(), which memcpy must not be given even for zero bytes. The
// caller makes sure that the target has room.
void CopyBytes(std::uint8_t* to, const std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
}

// Answers every command from the fuzz input: a status (mostly GOOD) and, for
// data-in, some bytes.
class FuzzedChanger final : public PhysicalChanger {
 public:
  // The provider is borrowed and must outlive the changer.
  explicit FuzzedChanger(FuzzedDataProvider* input) : input_(input) {}

  std::uint32_t TestUnitReady(const Absl&) override { return Status(); }
  std::uint32_t InitElementStatus(const Absl&) override { return Status(); }
  std::uint32_t Inquiry(const Absl&, std::span<std::uint8_t> data) override { return In(data); }
  std::uint32_t CompaqInquiry(const Absl&, std::span<std::uint8_t> data) override {
    return In(data);
  }
  std::uint32_t InquiryPage(const Absl&, std::span<std::uint8_t> data, std::uint8_t) override {
    return In(data);
  }
  std::uint32_t ModeSense(const Absl&, std::span<std::uint8_t> data, std::uint8_t,
                          std::uint8_t) override {
    return In(data);
  }
  std::uint32_t ModeSenseDbd(const Absl&, std::span<std::uint8_t> data, std::uint8_t,
                             std::uint8_t) override {
    return In(data);
  }
  std::uint32_t ModeSelect(const Absl&, std::span<const std::uint8_t> data) override {
    // The volatile sum keeps the reads from being optimised away, so a sanitizer notices a span
    // that reaches beyond its memory.
    volatile std::uint8_t sum = 0;
    for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);  // reads it all
    return Status();
  }
  std::uint32_t LogSense(const Absl&, std::span<std::uint8_t> data, std::uint8_t,
                         std::uint8_t) override {
    return In(data);
  }
  std::uint32_t CompaqReadBuffer(const Absl&, std::uint8_t, std::span<std::uint8_t> data) override {
    return In(data);
  }
  std::uint32_t ReadElementStatus(const Absl&, std::uint8_t, std::uint8_t, std::uint16_t,
                                  std::uint16_t, std::span<std::uint8_t> data) override {
    return In(data);
  }
  std::uint32_t Execute(const Absl&, std::span<const std::uint8_t>, Direction direction,
                        std::span<std::uint8_t> data, std::uint32_t* transferred) override {
    // For other directions `transferred` is not written, so the caller keeps the value it put
    // there.
    if (direction != Direction::kIn) return Status();
    const std::size_t n = input_->ConsumeIntegralInRange<std::size_t>(0, data.size());
    const std::vector<std::uint8_t> bytes = input_->ConsumeBytes<std::uint8_t>(n);
    CopyBytes(data.data(), bytes);
    // ConsumeBytes returns fewer than n bytes once the input runs out, so the count comes from the
    // vector and not from n.
    if (transferred != nullptr) *transferred = static_cast<std::uint32_t>(bytes.size());
    return Status();
  }
  std::uint32_t MoveMedium(const Absl&, std::uint16_t, std::uint16_t, std::uint16_t) override {
    return Status();
  }
  std::uint32_t GetSense(const Absl&, std::span<std::uint8_t, kRawSenseBytes> sense) override {
    // A short input fills only the front of the sense; the rest keeps the caller's bytes. The
    // result is drawn separately, so a failed call may still have written sense.
    const std::vector<std::uint8_t> bytes = input_->ConsumeBytes<std::uint8_t>(sense.size());
    CopyBytes(sense.data(), bytes);
    return input_->ConsumeBool() ? 0 : 1;
  }

 private:
  std::uint32_t Status() {
    // Of 256 values, 0 to 199 give 0, the next 40 give 2 (CHECK CONDITION), and the last 16 take a
    // 32-bit number from the input. An exhausted input yields 0, hence GOOD.
    const std::uint8_t pick = input_->ConsumeIntegral<std::uint8_t>();
    if (pick < 200) return 0;
    if (pick < 240) return 2;
    return input_->ConsumeIntegral<std::uint32_t>();
  }
  std::uint32_t In(std::span<std::uint8_t> data) {
    // Any length from nothing to the whole span, with the remainder left untouched. The status is
    // drawn afterwards and independently, so data may come with a failure and success with no
    // data.
    const std::size_t n = input_->ConsumeIntegralInRange<std::size_t>(0, data.size());
    const std::vector<std::uint8_t> bytes = input_->ConsumeBytes<std::uint8_t>(n);
    CopyBytes(data.data(), bytes);
    return Status();
  }

  FuzzedDataProvider* input_;
};

// The same codes as kCommands in request_entry.cc. A code added only there would be reached just
// through the random byte drawn for Cdb[0].
constexpr std::uint8_t kOperationCodes[] = {0x00, 0x03, 0x07, 0x12, 0x15, 0x1A, 0x1E, 0x2B,
                                            0x3C, 0x4D, 0x5A, 0xA5, 0xA6, 0xB8, 0xE7};

std::uint32_t PickIoControlCode(FuzzedDataProvider& in) {
  // Values 4 to 7 fall to the default, so half of the range goes to pass-through, where the
  // command handlers are.
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return IOCTL_SCSI_GET_INQUIRY_DATA;
    case 1:
      return IOCTL_SCSI_GET_CAPABILITIES;
    case 2:
      return IOCTL_SCSI_MINIPORT;
    case 3:
      return in.ConsumeIntegral<std::uint32_t>();
    default:
      return IOCTL_SCSI_PASS_THROUGH_DIRECT;
  }
}

// Mostly where the driver places it, sometimes anywhere.
std::uint32_t PickOffset(FuzzedDataProvider& in, std::uint32_t usual) {
  // Values 0 to 7 out of 0 to 9 keep the usual offset; the other two take any 32-bit number, which
  // tests the bounds check.
  return in.ConsumeIntegralInRange<int>(0, 9) < 8 ? usual : in.ConsumeIntegral<std::uint32_t>();
}

std::uint32_t PickLength(FuzzedDataProvider& in, std::uint32_t capacity) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return in.ConsumeIntegral<std::uint32_t>();
    case 1:
      // Probes the edge: from exactly the capacity, which is still allowed by the default case
      // too, to 64 bytes beyond it.
      return capacity + in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    default:
      return in.ConsumeIntegralInRange<std::uint32_t>(0, capacity);
  }
}

// Named mutexes need a machine root of their own; it goes when the run ends.
struct Fixture {
  Fixture() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array. If
    // it fails, root stays empty and the destructor removes nothing.
    char dir[] = "/tmp/tessera-fuzz-XXXXXX";
    if (mkdtemp(dir) != nullptr) {
      root = dir;
      setenv("TESSERA_MACHINE", dir, 1);
    }
  }
  ~Fixture() {
    // With an error_code, remove_all reports a failed removal without throwing a filesystem error,
    // which would end the process if it left a destructor.
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
  std::string root;
};

}  // namespace
}  // namespace tessera::emulation

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace tessera;
  using namespace tessera::emulation;
  // Static, so one directory serves all inputs of the process.
  static Fixture fixture;

  // The order of the calls below fixes what each input byte means; reordering them changes what a
  // saved input does. Declared before `state`, it is destroyed after it and so outlives the
  // changer that points to it.
  FuzzedDataProvider in(bytes, size);
  EmulatorState state;
  testing::PhysicalLibraryLayout physical;
  if (in.ConsumeBool()) physical.cleaning_slot = kNoCleaningSlot;
  testing::BuildSplitLibrary(state, physical,
                             in.ConsumeBool() ? testing::TwoWaySplit() : testing::ThreeWaySplit(),
                             in.ConsumeBool());
  // Such a run stops at CommandDispatch's first check if it is a pass-through request with an
  // accepted code.
  if (in.ConsumeBool()) state.RunState = 0;
  state.Capabilities = std::make_unique<IoScsiCapabilities>();
  // PortConfig receives only a pointer, so the array must live longer than it.
  static std::uint8_t bus_info[kInquiryDataAnswerSize];
  state.PortConfig = std::make_unique<RemoteDevicePortConfig>();
  state.PortConfig->AdapterBusInfo = bus_info;

  auto buffer = std::make_unique<DriverBuffer>();
  std::memset(buffer.get(), 0, sizeof(DriverBuffer));
  buffer->IoControlCode = PickIoControlCode(in);
  buffer->InBufferLength = in.ConsumeIntegral<std::uint32_t>();
  buffer->ReturnedLength = in.ConsumeIntegral<std::uint32_t>();
  const std::string uid =
      in.ConsumeBool() ? std::string(testing::kAdapterUid) : in.ConsumeRandomLengthString(40);
  // The random UID may be longer than the field and is cut. One that fills the field leaves no
  // closing zero, the case for which ConvertDriverBuffer reserves an extra byte.
  std::memcpy(buffer->AdapterUid, uid.data(), std::min(uid.size(), sizeof(buffer->AdapterUid)));

  ScsiPassThroughDirect32 block{};
  block.Length = sizeof(block);
  // Small ranges let inputs often name the same few addresses, so that lookups have a fair chance
  // to succeed as well as to miss.
  block.PathId = in.ConsumeIntegralInRange<std::uint8_t>(0, 1);
  block.TargetId = in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
  block.Lun = in.ConsumeIntegralInRange<std::uint8_t>(0, 1);
  block.SenseInfoLength = in.ConsumeIntegral<std::uint8_t>();
  block.SenseInfoOffset = PickOffset(in, kDriverSenseOffset);
  block.DataBuffer = PickOffset(in, kDriverDataOffset);
  block.DataTransferLength = PickLength(in, kDriverDataCapacity);
  block.Cdb[0] =
      in.ConsumeBool()
          ? kOperationCodes[in.ConsumeIntegralInRange<std::size_t>(0, sizeof(kOperationCodes) - 1)]
          : in.ConsumeIntegral<std::uint8_t>();
  for (std::size_t i = 1; i < sizeof(block.Cdb); ++i)
    block.Cdb[i] = in.ConsumeIntegral<std::uint8_t>();
  // The block stands at the start of IoBuffer. It is filled separately and copied in, so its
  // random offsets and lengths arrive unchecked.
  std::memcpy(buffer->IoBuffer, &block, sizeof(block));
  // Data-out bytes where the driver puts them.
  const std::vector<std::uint8_t> data_out =
      in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 512));
  // Goes to the usual place even when PickOffset chose another DataBuffer; the command then finds
  // other bytes of the record as its data.
  CopyBytes(buffer->IoBuffer + kDriverDataOffset, data_out);

  // Created last, after the request has been drawn: the fake changer feeds on what is left of the
  // input while the command runs.
  state.Changer = std::make_unique<FuzzedChanger>(&in);
  // Bypasses the exported entry, which works on the shared ChgemuState and turns exceptions into
  // Status 1. Here an exception escapes and the fuzzer reports it.
  ConvertDriverBuffer(state, *buffer);
  return 0;
}
