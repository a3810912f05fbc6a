/*
 * Tests the description parser through its public functions, with accepted and refused texts. Most
 * cases start from kMinimal, a valid description, and append lines to it, so a refusal comes from
 * the added lines. Cases that must change the required settings themselves bring a full text of
 * their own. Messages are compared by a fragment, which leaves the rest of the wording free.
 */
#include "outside/changer_sim/description.h"

#include <gtest/gtest.h>

#include <string>

#include "outside/changer_sim/sim_process.h"

namespace tessera::changer_sim {
namespace {

// Has eight lines, so an appended line is number 9 in error messages. Its ranges leave gaps:
// transport at 0, mail at 0x10, storage from 0x20 to 0x23, drives at 0x100 and 0x101. Cases rely
// on these addresses.
constexpr char kMinimal[] =
    "vendor SIMLIB\nproduct TEST LIB\nrevision 1.0\nserial T-1\n"
    "transport 1 0\nstorage 4 0x20\ndata_transfer 2 0x100\nimport_export 1 0x10\n";

// Keeps the example descriptions parsable and checks their sizes, so a change to an example has to
// be repeated in this table.
TEST(DescriptionTest, ExamplesDescribeTheirLibraries) {
  struct Example {
    const char* file;
    std::uint16_t slots, drives, mail;
    std::size_t cartridges;
    std::optional<std::uint16_t> cleaning;
  };
  // For the larger library, 20 slots ending at 0x33 mean that storage starts at 0x20 (0x20 + 20 -
  // 1 = 0x33).
  for (const Example& e : {Example{"autoloader.library", 8, 1, 1, 6, std::nullopt},
                           Example{"library-4x20.library", 20, 4, 2, 17, 0x0033}}) {
    // Names the example in any failure inside the loop.
    SCOPED_TRACE(e.file);
    Description d;
    std::string error;
    // Stops the test at a failed parse, because *out is unspecified then and the checks below
    // would mean nothing.
    ASSERT_TRUE(ParseDescription(testing::ExampleDescription(e.file), e.file, &d, &error)) << error;
    EXPECT_EQ(d.geometry.storage.count, e.slots);
    EXPECT_EQ(d.geometry.data_transfer.count, e.drives);
    EXPECT_EQ(d.geometry.import_export.count, e.mail);
    EXPECT_EQ(d.cartridges.size(), e.cartridges);
    if (e.cleaning) {
      // The cleaning cartridge sits in the last slot.
      EXPECT_EQ(*e.cleaning, d.geometry.storage.end() - 1);
      EXPECT_TRUE(d.cartridges.at(*e.cleaning).cleaning);
    }
    EXPECT_GT(d.move_time_ms, 0u);
  }
}

TEST(DescriptionTest, ReadsEverySetting) {
  // Leaves out initialize_time_ms on purpose for the check of its default below; giving it here
  // would defeat that check.
  std::string text = std::string(kMinimal) +
                     "cartridge 0x20 A1 A2   # two in a row\n"
                     "cleaning 0x10 CLN1\n"
                     "move_time_ms 250\nport 3\nbus 1\ntarget 4\nlun 2\ndriver ql-test\n"
                     "command_log logs/commands.log\n"
                     "fault becoming_ready 500\nfault unit_attention\n"
                     "fault fail_move 2\nfault fail_move 3 0x15 0x01\nfault slow_move 1 9000\n"
                     "volume_tags no\nmedium_types no\n";
  Description d;
  std::string error;
  ASSERT_TRUE(ParseDescription(text, "lib", &d, &error)) << error;
  EXPECT_EQ(d.identity.product, "TEST LIB");
  // The second tag goes to the next address, 0x20 + 1, and the comment after it must not be taken
  // for more tags.
  EXPECT_EQ(d.cartridges.at(0x21).volume_tag, "A2");
  // Also shows that a mail element may hold a cartridge from the start.
  EXPECT_TRUE(d.cartridges.at(0x10).cleaning);
  EXPECT_EQ(d.initialize_time_ms, 250u);  // follows the move time
  EXPECT_EQ(d.port, 3u);
  EXPECT_EQ(d.bus, 1);
  EXPECT_EQ(d.target, 4);
  EXPECT_EQ(d.lun, 2);
  EXPECT_EQ(d.driver, "ql-test");
  EXPECT_EQ(d.command_log, "logs/commands.log");
  EXPECT_EQ(d.faults.becoming_ready_ms, 500u);
  EXPECT_TRUE(d.faults.unit_attention);
  // Move 2 was given without codes and gets the default sense; move 3 brings its own ASC and ASCQ.
  EXPECT_EQ(d.faults.failed_moves.at(2), scsi::kSenseLoadEjectFailed);
  EXPECT_EQ(d.faults.failed_moves.at(3), scsi::kSenseMechanicalPositioning);
  EXPECT_EQ(d.faults.slow_moves.at(1), 9000u);
  EXPECT_FALSE(d.reporting.volume_tags);
  EXPECT_FALSE(d.reporting.medium_types);
}

struct BadCase {
  const char* name;
  // A std::string and not a pointer, because one case builds its tag at run time: 33 characters,
  // one above the limit.
  std::string extra;  // appended to the minimal description
  const char* message;
};

// Test names say which case failed; the bytes of the case would not.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadDescriptionTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDescriptionTest, IsRefusedWithFileLineAndProblem) {
  Description d;
  std::string error;
  EXPECT_FALSE(ParseDescription(std::string(kMinimal) + GetParam().extra, "lib.desc", &d, &error));
  // Looks for the fragment anywhere in the message, so a case can include the line number or leave
  // it out.
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the file name.
  EXPECT_EQ(error.rfind("lib.desc:", 0), 0u) << error;
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, BadDescriptionTest,
    ::testing::Values(
        BadCase{"UnknownKey", "colour blue\n", "lib.desc:9: unknown key \"colour\""},
        BadCase{"KeyTwice", "vendor OTHER\n", "\"vendor\" is given twice"},
        BadCase{"CartridgeInDrive", "cartridge 0x100 A1\n", "not a storage or import/export"},
        BadCase{"CartridgeOutsideLibrary", "cartridge 0x900 A1\n", "not a storage"},
        BadCase{"TagTwice", "cartridge 0x20 A1\ncartridge 0x22 A1\n", "used twice"},
        BadCase{"ElementTwice", "cartridge 0x20 A1\ncleaning 0x20 C1\n", "two cartridges"},
        BadCase{"TagTooLong", "cartridge 0x20 " + std::string(33, 'X') + "\n", "1 to 32"},
        BadCase{"MalformedFault", "fault fail_move zero\n", "malformed fault"},
        BadCase{"PortTooLarge", "port 256\n", "\"port\" needs one number up to 255"},
        BadCase{"DriverWithSlash", "driver ../x\n", "\"driver\" needs a name"},
        BadCase{"CommandLogAbove", "command_log logs/../../x\n", "not one (no absolute path"},
        BadCase{"CommandLogAbsolute", "command_log /tmp/x\n", "not one (no absolute path"},
        BadCase{"ReportingNeitherYesNorNo", "volume_tags maybe\n",
                "\"volume_tags\" needs yes or no"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cases that need a description other than the minimal one with additions.
TEST(BadDescriptionTest, GeometryAndIdentityErrors) {
  // Holds a whole description, not an addition, since a repeated key would be refused as given
  // twice before its value is looked at.
  struct Case {
    const char* text;
    const char* message;
  };
  // Each text breaks one rule: 13 vendor characters where 8 are allowed, storage 0x20 to 0x23
  // meeting drives from 0x22, 4 slots from 0xFFFE passing 0xFFFF, a serial with a '/', no serial,
  // and 17 transports. "transport 1 0" with "storage 1 1" is valid, as the ranges only touch.
  const Case cases[] = {
      {"vendor MUCH TOO LONG\nproduct P\nrevision 1\nserial S\ntransport 1 0\nstorage 1 1\n",
       "lib.desc:1: \"vendor\" needs 1 to 8"},
      {"vendor V\nproduct P\nrevision 1\nserial S\ntransport 1 0\nstorage 4 0x20\n"
       "data_transfer 2 0x22\n",
       "\"storage\" and \"data_transfer\" share element addresses"},
      {"vendor V\nproduct P\nrevision 1\nserial S\ntransport 1 0\nstorage 4 0xFFFE\n",
       "runs past element address 0xFFFF"},
      {"vendor V\nproduct P\nrevision 1\nserial ../etc\ntransport 1 0\nstorage 1 1\n",
       "\"serial\" needs"},
      {"vendor V\nproduct P\nrevision 1\ntransport 1 0\nstorage 1 1\n", "\"serial\" is missing"},
      {"vendor V\nproduct P\nrevision 1\nserial S\ntransport 17 0\nstorage 1 0x100\n",
       "at most 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Description d;
    std::string error;
    EXPECT_FALSE(ParseDescription(c.text, "lib.desc", &d, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(DescriptionTest, UnreadableFileIsNamed) {
  Description d;
  std::string error;
  EXPECT_FALSE(LoadDescription("/nonexistent/lib.desc", &d, &error));
  // The message has to carry the path, as there is no line to point at.
  EXPECT_NE(error.find("/nonexistent/lib.desc"), std::string::npos) << error;
}

}  // namespace
}  // namespace tessera::changer_sim
