// changer-sim as a process: its registry entries, its refusals to start,
// its state across SIGKILL, many clients at once and bad frames.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "outside/changer_sim/sim_process.h"
#include "outside/changer_sim/state_file.h"
#include "platform/registry.h"
#include "raw_scsi/sim_client.h"
#include "raw_scsi/simulated_libraries.h"
#include "raw_scsi/wire.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::changer_sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ExampleDescription;
using testing::SimulatedLibrary;

// Reads the file whole into a string. A file that cannot be opened gives an empty string, so a
// caller cannot tell a missing file from an empty one.
std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts from an empty string and returns it when the key cannot be opened, so a missing key fails
// the caller's comparison rather than raising an error of its own.
std::string RegString(const std::string& path, const std::string& name) {
  reg::RegKey key;
  std::string v;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), path, &key) == ERROR_SUCCESS) {
    reg::QueryString(key, name, &v);
  }
  return v;
}

// Every failure to open counts as absence, whatever the error code.
bool KeyExists(const std::string& path) {
  reg::RegKey key;
  return reg::OpenKey(reg::RegKey::LocalMachine(), path, &key) == ERROR_SUCCESS;
}

// Sends commands over a connection of its own.
class Client {
 public:
  // The library must have started and be registered: the lookup result is dereferenced unchecked.
  // The socket comes from the registry entry, so each client also exercises that lookup.
  explicit Client(const SimulatedLibrary& lib)
      : absl_(lib.absl()), connection_(cdbxfer::FindSimulatedLibrary(lib.absl())->socket) {}

  // The size of data on entry is the capacity offered; on return it is cut to the bytes
  // transferred. A buffer used twice must therefore be sized again before the second call.
  cdbxfer::Outcome Run(const Bytes& cdb, Bytes* data = nullptr) {
    cdbxfer::Command c;
    c.cdb = cdb;
    if (data != nullptr) {
      c.direction = scsi_wire::Direction::kIn;
      c.data_in = *data;
    }
    cdbxfer::Outcome o = connection_.Execute(absl_, c);
    if (data != nullptr) data->resize(o.transferred);
    return o;
  }

  // Bytes 2-3, the transport element address, stay zero, which selects the default picker. Returns
  // 0 for a completed move; callers compare anything else with kCheckCondition.
  std::uint32_t Move(std::uint16_t source, std::uint16_t destination) {
    Bytes cdb(12, 0);
    cdb[0] = scsi::kMoveMedium;
    scsi::PutBe16(&cdb[4], source);
    scsi::PutBe16(&cdb[6], destination);
    return Run(cdb).result;
  }

  // Volume tags of every full element, from READ ELEMENT STATUS.
  std::vector<std::string> Inventory() {
    // 0x10 asks for volume tags and element type 0 for all types, from address 0 and up to 0xFFFF
    // elements. Bytes 7-9 hold the allocation length 0x004000, which must match the size of the
    // buffer below.
    Bytes cdb = {scsi::kReadElementStatus, 0x10, 0, 0, 0xFF, 0xFF, 0, 0, 0x40, 0, 0, 0};
    Bytes d(0x4000);
    EXPECT_EQ(Run(cdb, &d).result, 0u);
    std::vector<std::string> tags;
    // The data is an 8-byte header followed by one page per run of elements of a type. Each page
    // has its own 8-byte header, with the descriptor length at offset 2 and the page's byte count
    // at offset 5.
    for (std::size_t at = 8; at + 8 <= d.size();) {
      std::size_t len = scsi::Be16(&d[at + 2]), bytes = scsi::Be24(&d[at + 5]);
      for (std::size_t p = at + 8; p + len <= at + 8 + bytes; p += len) {
        // Bit 0 of byte 2 says the element is full. The tag fills bytes 12-43, padded with spaces,
        // and is cut at the first space; with no space, find returns npos and all 32 characters
        // stay.
        if (d[p + 2] & 0x01) {
          std::string tag(d.begin() + static_cast<long>(p + 12),
                          d.begin() + static_cast<long>(p + 44));
          tags.push_back(tag.substr(0, tag.find(' ')));
        }
      }
      at += 8 + bytes;
    }
    // Moves change the order in which tags are reported, so both this list and DescribedTags are
    // sorted. Repeated tags are kept, which lets a duplicated cartridge show up as a mismatch.
    std::sort(tags.begin(), tags.end());
    return tags;
  }

 private:
  cdbxfer::Absl absl_;
  cdbxfer::SimConnection connection_;
};

// The expected side of every Inventory comparison: moves relocate cartridges but must not change
// this list.
std::vector<std::string> DescribedTags(const std::string& text) {
  Description d;
  std::string error;
  EXPECT_TRUE(ParseDescription(text, "d", &d, &error)) << error;
  std::vector<std::string> tags;
  for (const auto& [a, c] : d.cartridges) tags.push_back(c.volume_tag);
  std::sort(tags.begin(), tags.end());
  return tags;
}

// The root is a fixture member, so it is made before the test body runs and outlives each
// SimulatedLibrary declared in it.
class ProcessTest : public ::testing::Test {
 protected:
  tessera::testing::ScopedMachineRoot root_;
};

TEST_F(ProcessTest, EntersItselfInTheDeviceMapLikeAnAdapterDriver) {
  // Neither description pins a port, so the order of the two starts below decides the addresses.
  SimulatedLibrary big(ExampleDescription("library-4x20.library"));
  SimulatedLibrary small(ExampleDescription("autoloader.library"));
  ASSERT_TRUE(big.Start()) << big.Output();
  ASSERT_TRUE(small.Start()) << small.Output();
  EXPECT_EQ(big.absl(), (cdbxfer::Absl{0, 0, 0, 0}));
  EXPECT_EQ(small.absl(), (cdbxfer::Absl{1, 0, 0, 0})) << "the next free port";

  const std::string port = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 0";
  const std::string unit = port + "\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0";
  EXPECT_EQ(RegString(port, "Driver"), "changer-sim");
  EXPECT_TRUE(KeyExists(port + "\\Scsi Bus 0\\Initiator Id 7"));
  // These are INQUIRY bytes 8-35 as text: vendor padded to 8 characters, product to 16, then the
  // 4-character revision.
  EXPECT_EQ(RegString(unit, "Identifier"), "SIMLIB  LIBRARY 4X20    2.05");
  EXPECT_EQ(RegString(unit, "Type"), "MediumChangerPeripheral");
  reg::RegKey key;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), unit, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data pointer asks only for the type and size.
  ASSERT_EQ(reg::QueryValue(key, "InquiryData", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, reg::REG_BINARY);
  EXPECT_EQ(size, 36u);
  key.Close();

  std::optional<cdbxfer::SimulatedLibrary> listed = cdbxfer::FindSimulatedLibrary(big.absl());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->serial, "LIB420-004711");
  EXPECT_EQ(listed->process_id, static_cast<DWORD>(big.pid()));

  EXPECT_EQ(big.Stop(), 0);
  EXPECT_FALSE(KeyExists(port));
  EXPECT_FALSE(cdbxfer::FindSimulatedLibrary(big.absl()));
  EXPECT_TRUE(KeyExists("HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 1")) << "the other stays";
}

TEST_F(ProcessTest, PinnedPortThatIsTakenIsRefused) {
  reg::RegKey adapter;
  ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 0",
                           &adapter, reg::KeyOptions::kVolatile),
            ERROR_SUCCESS);
  reg::SetString(adapter, "Driver", "aic78xx");
  adapter.Close();

  // A taken port alone would not be refused, since a library may share one. The refusal comes from
  // the driver names, which differ here.
  SimulatedLibrary pinned(ExampleDescription("autoloader.library") + "port 0\n");
  EXPECT_FALSE(pinned.Start());
  EXPECT_NE(pinned.Output().find("\"Scsi Port 0\" is already in the SCSI device map"),
            std::string::npos)
      << pinned.Output();

  // Without a pinned port the search runs upward from 0 past the adapter's key, so this library
  // gets port 1.
  SimulatedLibrary free(ExampleDescription("library-4x20.library"));
  ASSERT_TRUE(free.Start()) << free.Output();
  EXPECT_EQ(free.absl().board, 1u);
}

// Libraries pinned to a port of the same driver stand behind it as further
// targets; each removes only its own unit, and the adapter's port stays as
// it was written. A port a simulator made goes with the last one on it.
TEST_F(ProcessTest, PinnedLibrariesShareAPortOfTheirDriver) {
  const std::string port = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 0";
  reg::RegKey adapter;
  ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), port, &adapter), ERROR_SUCCESS);
  ASSERT_EQ(reg::SetString(adapter, "Driver", "aic78xx"), ERROR_SUCCESS);
  adapter.Close();
  auto at = [](const char* serial, int target, const char* driver, int board = 0) {
    return "vendor V\nproduct P\nrevision 1\nserial " + std::string(serial) +
           "\ntransport 1 0\nstorage 4 0x20\nport " + std::to_string(board) + "\ntarget " +
           std::to_string(target) + "\ndriver " + driver + "\n";
  };
  SimulatedLibrary three(at("SHARE-3", 3, "aic78xx"));
  // The capitals are deliberate: driver names are compared without regard to case, so this library
  // still matches the adapter.
  SimulatedLibrary eight(at("SHARE-8", 8, "AIC78XX"));
  ASSERT_TRUE(three.Start()) << three.Output();
  ASSERT_TRUE(eight.Start()) << eight.Output();
  EXPECT_EQ(three.absl(), (cdbxfer::Absl{0, 0, 3, 0}));
  EXPECT_EQ(eight.absl(), (cdbxfer::Absl{0, 0, 8, 0}));
  EXPECT_EQ(RegString(port, "Driver"), "aic78xx");
  const std::string bus = port + "\\Scsi Bus 0";
  // The vendor "V" is padded to 8 characters and the product follows, so the first 9 characters
  // cover both.
  EXPECT_EQ(RegString(bus + "\\Target Id 3\\Logical Unit Id 0", "Identifier").substr(0, 9),
            "V       P");
  EXPECT_TRUE(KeyExists(bus + "\\Target Id 8\\Logical Unit Id 0"));

  // The same address twice, and another driver, are still refused.
  SimulatedLibrary again(at("SHARE-3B", 3, "aic78xx"));
  // The serial number must differ from SHARE-3. Entries with the same serial count as leftovers of
  // an earlier run and are removed, and the address would then be free.
  EXPECT_FALSE(again.Start());
  EXPECT_NE(again.Output().find("already has a device at bus 0, target 3, LUN 0"),
            std::string::npos)
      << again.Output();
  // Target 5 is unoccupied, so only the driver name can cause this refusal.
  SimulatedLibrary other(at("SHARE-5", 5, "ql2200"));
  EXPECT_FALSE(other.Start());
  EXPECT_NE(other.Output().find("with driver \"aic78xx\", not \"ql2200\""), std::string::npos)
      << other.Output();

  EXPECT_EQ(three.Stop(), 0);
  EXPECT_FALSE(KeyExists(bus + "\\Target Id 3"));
  EXPECT_TRUE(KeyExists(bus + "\\Target Id 8\\Logical Unit Id 0"));
  EXPECT_TRUE(cdbxfer::FindSimulatedLibrary(eight.absl()));
  EXPECT_EQ(eight.Stop(), 0);
  EXPECT_FALSE(KeyExists(bus + "\\Target Id 8"));
  EXPECT_EQ(RegString(port, "Driver"), "aic78xx") << "the adapter's port stays";
  EXPECT_TRUE(cdbxfer::ListSimulatedLibraries().empty());

  // A simulator's own port, shared and left by its maker first, goes with
  // the last library on it.
  SimulatedLibrary maker(at("OWN-1", 1, "changer-sim", 4));
  // The maker must start first: it creates port 4 and owns it, and the guest joins without owning
  // it. When the maker stops, ownership passes to the guest, which is why the guest's stop can
  // delete the whole port key.
  SimulatedLibrary guest(at("OWN-2", 2, "changer-sim", 4));
  ASSERT_TRUE(maker.Start()) << maker.Output();
  ASSERT_TRUE(guest.Start()) << guest.Output();
  const std::string own = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 4";
  EXPECT_EQ(maker.Stop(), 0);
  EXPECT_TRUE(KeyExists(own + "\\Scsi Bus 0\\Target Id 2\\Logical Unit Id 0"));
  EXPECT_FALSE(KeyExists(own + "\\Scsi Bus 0\\Target Id 1"));
  EXPECT_EQ(guest.Stop(), 0);
  EXPECT_FALSE(KeyExists(own));
}

// One start that must fail; message has to appear somewhere in the simulator's output.
struct Refusal {
  const char* name;
  std::string description;
  std::string state;  // written as the state file first, when not empty
  const char* message;
};

// Test names say which case failed; the bytes of the case would not.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ProcessTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, DoesNotStartAndSaysWhy) {
  SimulatedLibrary lib(GetParam().description);
  // The simulator has not run yet, and ofstream does not create directories. The temporary stream
  // on the next line closes at the end of its statement, so the file is complete before Start.
  std::filesystem::create_directories(lib.state_file().parent_path());
  if (!GetParam().state.empty()) std::ofstream(lib.state_file()) << GetParam().state;
  EXPECT_FALSE(lib.Start());
  EXPECT_FALSE(lib.running());
  std::string out = lib.Output();
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
  EXPECT_TRUE(cdbxfer::ListSimulatedLibraries().empty());
  if (!GetParam().state.empty()) {
    EXPECT_EQ(Read(lib.state_file()), GetParam().state) << "the damaged file is left for a look";
  }
}

const char kSmall[] =
    "vendor V\nproduct P\nrevision 1\nserial REF-1\ntransport 1 0\nstorage 2 0x20\n"
    "cartridge 0x20 T1\n";

// DamagedState stops in the middle of an element line, as a write cut short would, so the checksum
// line is absent.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(Refusal{"BadDescription", std::string(kSmall) + "storage 3 0x40\n", "",
                              "REF-1.library:8: \"storage\" is given twice"},
                      Refusal{"DamagedState", kSmall,
                              "changer-sim state 1\nmoves 1\nelement 0x0020 T1 da",
                              "REF-1.state: no checksum line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, StateSurvivesSigkillAndRestart) {
  const std::string text = ExampleDescription("library-4x20.library");
  SimulatedLibrary lib(text, {"--fault", "slow_move 40 500000"});
  ASSERT_TRUE(lib.Start()) << lib.Output();
  const cdbxfer::Absl first = lib.absl();
  {
    // The scope ends this client before the restart, because its connection belongs to the killed
    // process.
    Client client(lib);
    // Shuttle cartridges between slots 0x20-0x2F and drive 0x01; the 40th
    // move takes long, and the kill comes while the picker holds it.
    for (int i = 0; i < 39; ++i) {
      // Even i loads the drive and odd i returns the cartridge to the same slot: i = 0 and 1 use
      // 0x20, i = 2 and 3 use 0x21, and i = 32 wraps to 0x20. The last, i = 38, takes the
      // cartridge of slot 0x23 to the drive, so the 40th move below has one to put back.
      std::uint16_t slot = static_cast<std::uint16_t>(0x20 + (i / 2) % 16);
      ASSERT_EQ(i % 2 == 0 ? client.Move(slot, 0x01) : client.Move(0x01, slot), 0u) << i;
    }
    // The result is ignored because the kill breaks the connection in mid-command. The thread uses
    // client by reference and must be joined before the scope closes.
    std::thread slow([&] { client.Move(0x01, 0x23); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lib.Kill();
    slow.join();
  }
  SavedState on_disk;
  std::string error;
  Description d;
  ASSERT_TRUE(ParseDescription(text, "d", &d, &error));
  ASSERT_EQ(LoadState(lib.state_file(), d, &on_disk, &error), LoadResult::kLoaded) << error;
  // The interrupted 40th move must not be counted. The file is read before the restart, so this is
  // what the kill left behind.
  EXPECT_EQ(on_disk.moves, 39u);

  ASSERT_TRUE(lib.Start()) << lib.Output();
  EXPECT_EQ(lib.absl(), first) << "a restarted library keeps its address";
  Client client(lib);
  // The cartridge on the picker at the kill must still be reported, and only once.
  EXPECT_EQ(client.Inventory(), DescribedTags(text));
  // The restarted library answers from the state on disk.
  Bytes log = {scsi::kLogSense, 0, 0x40 | 0x30, 0, 0, 0, 0, 0, 64, 0};
  // The request above asks for cumulative values of page 0x30, with 64 as allocation length to
  // match this buffer.
  Bytes counters(64);
  ASSERT_EQ(client.Run(log, &counters).result, 0u);
  // Offset 8 skips the 4-byte page header and the first parameter's 4-byte header.
  EXPECT_EQ(scsi::Be32(&counters[8]), 39u);
}

TEST_F(ProcessTest, ManyClientsMovingAtOnceNeverLoseOrDuplicateACartridge) {
  std::string text = ExampleDescription("library-4x20.library");
  // 17 is the length of the text replaced. If the example description loses that line, find
  // returns npos and replace throws.
  text.replace(text.find("move_time_ms 2000"), 17, "move_time_ms 0");
  SimulatedLibrary lib(text);
  ASSERT_TRUE(lib.Start()) << lib.Output();
  std::atomic<std::uint32_t> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      Client client(lib);
      // A fixed seed per thread repeats each client's sequence of requests; only their
      // interleaving varies between runs.
      std::mt19937 random(static_cast<unsigned>(t));
      // Elements 0x01-0x04 (drives), 0x10-0x11 (mail slots), 0x20-0x33 (slots).
      const std::vector<std::uint16_t> elements = [] {
        std::vector<std::uint16_t> e = {0x01, 0x02, 0x03, 0x04, 0x10, 0x11};
        for (std::uint16_t a = 0x20; a <= 0x33; ++a) e.push_back(a);
        return e;
      }();
      for (int i = 0; i < 25; ++i) {
        std::uint32_t r =
            client.Move(elements[random() % elements.size()], elements[random() % elements.size()]);
        if (r == 0) ++good;
        // An empty source or a full destination is expected with random picks and gives a check
        // condition. Any other result fails the test.
        EXPECT_TRUE(r == 0 || r == scsi::kCheckCondition) << r;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  Client client(lib);
  EXPECT_EQ(client.Inventory(), DescribedTags(text));
  // Without one successful move the comparisons here would hold trivially.
  EXPECT_GT(good.load(), 0u);
  EXPECT_EQ(lib.Stop(), 0);
  SavedState on_disk;
  std::string error;
  Description d;
  ASSERT_TRUE(ParseDescription(text, "d", &d, &error));
  ASSERT_EQ(LoadState(lib.state_file(), d, &on_disk, &error), LoadResult::kLoaded) << error;
  // Equality works both ways: no acknowledged move is missing on disk, and refused moves are not
  // counted.
  EXPECT_EQ(on_disk.moves, good.load());
}

// A raw connection for frames the client library would never send.
cdbxfer::UniqueFd Connect(const SimulatedLibrary& lib) {
  std::string why;
  cdbxfer::UniqueFd fd =
      cdbxfer::ConnectUnixSocket(cdbxfer::FindSimulatedLibrary(lib.absl())->socket, &why);
  EXPECT_TRUE(fd.valid()) << why;
  return fd;
}

// Lowest byte first: 0x4100C becomes 0C 10 04 00.
Bytes Le32(std::uint32_t v) {
  return {Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16),
          Bytes::value_type(v >> 24)};
}

// A 12-byte header of code, input length and reply capacity, then the input. Passing announced
// makes the header claim a length that differs from the bytes that follow.
Bytes Frame(std::uint32_t code, const Bytes& input, std::uint32_t capacity,
            std::optional<std::uint32_t> announced = std::nullopt) {
  Bytes f = Le32(code);
  Bytes n = Le32(announced.value_or(static_cast<std::uint32_t>(input.size())));
  Bytes c = Le32(capacity);
  f.insert(f.end(), n.begin(), n.end());
  f.insert(f.end(), c.begin(), c.end());
  f.insert(f.end(), input.begin(), input.end());
  return f;
}

// A valid request, so each bad case differs from a good one in a single respect.
Bytes InquiryBlock() {
  scsi_wire::PassThroughRequest r;
  r.cdb = {scsi::kInquiry, 0, 0, 0, 36, 0};
  r.direction = scsi_wire::Direction::kIn;
  r.transfer_length = 36;
  return scsi_wire::EncodeRequest(r);
}

// With no error set, the connection must close without any reply.
struct BadFrame {
  const char* name;
  Bytes frame;
  std::optional<std::uint32_t> error;  // the error reply expected, if any
};

void PrintTo(const BadFrame& c, std::ostream* os) { *os << c.name; }

class BadFrameTest : public ProcessTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(BadFrameTest, ClosesOnlyItsConnection) {
  SimulatedLibrary lib(ExampleDescription("autoloader.library"));
  ASSERT_TRUE(lib.Start()) << lib.Output();
  // This connection is open before the bad frame is sent and is used again afterwards, which shows
  // that the damage stays on the other one.
  Client other(lib);
  Bytes inquiry(36);
  ASSERT_EQ(other.Run({scsi::kInquiry, 0, 0, 0, 36, 0}, &inquiry).result, 0u);

  cdbxfer::UniqueFd fd = Connect(lib);
  const Bytes& f = GetParam().frame;
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE that
  // would end the test process.
  ASSERT_EQ(send(fd.get(), f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  if (!GetParam().error) shutdown(fd.get(), SHUT_WR);  // the frame stays cut off
  scsi_wire::ReplyFrame reply;
  // One deadline covers both reads below, so the case waits 30 seconds in all.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  scsi_wire::ReadStatus status = scsi_wire::ReadReplyFrame(fd.get(), 1 << 20, &reply, deadline);
  if (GetParam().error) {
    ASSERT_EQ(status, scsi_wire::ReadStatus::kOk);
    EXPECT_EQ(reply.result, *GetParam().error);
    status = scsi_wire::ReadReplyFrame(fd.get(), 1 << 20, &reply, deadline);
  }
  EXPECT_EQ(status, scsi_wire::ReadStatus::kClosed) << "the connection is closed";

  // Clearing the buffer makes sure the vendor checked below comes from the new reply and not from
  // the first INQUIRY.
  inquiry.assign(36, 0);
  EXPECT_EQ(other.Run({scsi::kInquiry, 0, 0, 0, 36, 0}, &inquiry).result, 0u);
  EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 14), "SIMLIB");
}

Bytes Truncated(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// The offset must lie within the encoded block; it is not checked.
Bytes BlockWith(std::size_t at, std::uint8_t value) {
  Bytes b = InquiryBlock();
  b[at] = value;
  return b;
}

// Oversized announces 2 MiB but sends no input, so the header alone must lead to the refusal.
// CapacityTooSmall offers 50 bytes, more than the 36 of INQUIRY data, and is still refused, with a
// code of its own. Truncated keeps the 12-byte header and 18 bytes of the block.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(
        BadFrame{"Oversized", Frame(scsi_wire::kPassThroughCode, {}, 64, 2u << 20), 87},
        BadFrame{"UnknownCode", Frame(0x4100C, {}, 64), 87},
        BadFrame{"WrongBlockLength", Frame(scsi_wire::kPassThroughCode, BlockWith(0, 40), 200), 87},
        BadFrame{"CdbTooLong", Frame(scsi_wire::kPassThroughCode, BlockWith(6, 17), 200), 87},
        BadFrame{"CapacityTooSmall", Frame(scsi_wire::kPassThroughCode, InquiryBlock(), 50), 122},
        BadFrame{"Truncated",
                 Truncated(Frame(scsi_wire::kPassThroughCode, InquiryBlock(), 200), 30),
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessera::changer_sim
