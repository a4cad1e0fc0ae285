/*
 * Compares the record's text forms with exact expected strings: the command line, the failure
 * message and the framed debug record. The same record written in pieces is then joined and held
 * against DebugRecord. The last test makes the sink fail and counts its calls.
 */
#include "record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "record_test_helpers.h"
#include "test_support.h"

namespace brimlet {
namespace {

using namespace std::string_literals;

TEST(CmdLineTest, JoinsNameAndArguments) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // No quoting takes place: x | y is joined as it stands. An empty argument keeps its blank, so
  // {"", "b"} yields two blanks in a row, and {""} reads the same as no arguments.
  const Case cases[] = {
      {"apt-cache",
       {"--quiet=0", "--no-all-versions", "show", "bash"},
       "apt-cache --quiet=0 --no-all-versions show bash"},
      {"ls", {}, "ls "},
      {"a", {""}, "a "},
      {"a", {"", "b"}, "a  b"},
      {"bash", {"-c", "x | y"}, "bash -c x | y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CmdLine(c.name, c.args), c.want) << c.name;
}

TEST(ErrorTest, NoneOnSuccessOtherwiseTheFormat) {
  EXPECT_EQ(Rec("apt-cache show x", "E: No packages found\n", 0).Error(), std::nullopt);
  EXPECT_EQ(Rec("apt-cache show x", "E: gone\n", 100).Error(),
            "Error encountered running apt-cache show x\nExited with status code 100; "
            "see combined std[out,err] below:\nE: gone\n");
  // The s suffix keeps the bytes after the zero byte. The %d must come out as text, not be taken
  // as a format directive.
  EXPECT_EQ(Rec("false ", "a\0b%d"s, -1).Error(),
            "Error encountered running false \nExited with status code -1; "
            "see combined std[out,err] below:\na\0b%d"s);
}

TEST(SerializeTest, DebugRecordFramesTheText) {
  EXPECT_EQ(DebugRecord(Rec("ls ", "EXECUTION-OBJ-END\n", 0)),
            "EXECUTION-OBJ-START\n{\n \"Cmd\": \"ls \",\n"
            " \"CombinedOut\": \"EXECUTION-OBJ-END\\n\",\n \"ExitCode\": 0\n}\nEXECUTION-OBJ-END");
}

TEST(SerializeTest, DebugRecordInPiecesIsTheWholeRecord) {
  const std::vector<Execution> records = {
      Execution{},
      Rec("apt-cache show bash", "Package: bash\nVersion: 5.2\n", 0),
      Rec("ls ", "EXECUTION-OBJ-END\n", -1),
      Rec("x \x01\xff", Dense(1000), 100),
      Rec("big", Dense(kRecordPieceSize / 2), 0),
      Rec("big", std::string(kRecordPieceSize - 150, 'p'), 0),
      Rec("big", std::string(kRecordPieceSize, 'p'), 0),
      Rec("big", Dense(kRecordPieceSize + 3), 0),
      Rec("big", Dense(9 * kRecordPieceSize), 0),
  };
  for (const Execution& e : records) {
    std::vector<std::string> pieces;
    int lasts = 0;
    const int err = WriteDebugRecord(e, [&](std::string_view piece, bool last) {
      EXPECT_LE(piece.size(), kRecordPieceSize);
      // lasts is raised after this check, so the last piece itself passes and one that follows it
      // fails.
      EXPECT_EQ(lasts, 0) << "a piece after the last";
      pieces.emplace_back(piece);
      lasts += last ? 1 : 0;
      return 0;
    });
    EXPECT_EQ(err, 0);
    EXPECT_EQ(lasts, 1);
    std::string joined;
    for (const std::string& p : pieces) joined += p;
    const std::string whole = DebugRecord(e);
    EXPECT_EQ(joined, whole) << e.CombinedOut.size();
    // A record that fits in a piece is one, however small.
    if (whole.size() <= kRecordPieceSize - 128) {
      EXPECT_EQ(pieces.size(), size_t{1}) << whole.size();
    }
    // From 262017 to 262144 bytes either count passes. The output of kRecordPieceSize - 150 falls
    // there: with the 91 bytes around it the record has 262085. The output of kRecordPieceSize
    // makes 262235 and must be split.
    if (whole.size() > kRecordPieceSize) {
      EXPECT_GT(pieces.size(), size_t{1}) << whole.size();
    }
  }
}

TEST(SerializeTest, DebugRecordStopsAtTheSinksError) {
  const Execution e = Rec("big", Dense(5 * kRecordPieceSize), 0);
  // Failing on the first call and on the third shows that the sink is not called again after its
  // error.
  for (int fail_at : {1, 3}) {
    int calls = 0;
    const int err = WriteDebugRecord(e, [&](std::string_view, bool) { return ++calls == fail_at ? EFBIG : 0; });
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(calls, fail_at);
  }
}

}  // namespace
}  // namespace brimlet
