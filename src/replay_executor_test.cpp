// The replay executor: the stored record handed out for a command, the
// report for one never recorded, and a whole file checked as it is loaded.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json_write_internal.h"
#include "record.h"
#include "replay.h"
#include "replay_internal.h"
#include "replay_testutil.h"
#include "shared_testutil.h"

namespace brimlet {
namespace {

using namespace replaytest;

// An executor over a log of the records, as the program writes them.
std::unique_ptr<ReplayExecutor> Replay(const std::vector<Execution>& records) {
  std::string log;
  for (const Execution& e : records) log += DebugRecord(e) + "\n";
  ReplayRecordReader reader(log.size());
  EXPECT_TRUE(FeedReplayBytes(reader, log).has_value());
  EXPECT_TRUE(reader.Finish().has_value());
  return std::make_unique<ReplayExecutor>(reader.Take());
}

TEST(ReplayExecutor, HandsOutTheStoredRecord) {
  std::unique_ptr<ReplayExecutor> replay =
      Replay({{"apt-cache show a", "Package: a\n", 0}, {"bash -c x", "boom", 100}, {"true ", "", 0}});
  ReplayExecutor& r = *replay;
  ExecutionPtr first = r.Exec("apt-cache", {"show", "a"}).value();
  EXPECT_EQ(first->CombinedOut, "Package: a\n");
  EXPECT_EQ(r.Exec("apt-cache", {"show", "a"}).value(), first) << "the same shared record each time";
  // A failed run is returned like any other; callers examine it.
  EXPECT_EQ(r.Exec("bash", {"-c", "x"}).value()->ExitCode, 100);
  // No arguments: the name and one blank.
  EXPECT_EQ(r.Exec("true", {}).value()->Cmd, "true ");
}

TEST(ReplayExecutor, UnknownCommandWithNoRecords) {
  std::unique_ptr<ReplayExecutor> replay = Replay({});
  ReplayExecutor& r = *replay;
  Expected<ExecutionPtr> ran = r.Exec("apt-cache", {"show", "a"});
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message,
            "Unable to replay command 'apt-cache show a'.\nNo command found in the debug log; "
            "available commands: NONE");
  EXPECT_TRUE(ran.error().line) << "a report line, which gets its newline";
}

TEST(ReplayExecutor, UnknownCommandListsTheRecordedInTheLogsOrder) {
  // Names that a hash map keeps in no particular order, and a command
  // recorded twice, which stands where its later record is.
  std::vector<Execution> records;
  std::vector<std::string> want;
  for (const char* n : {"zeta", "b", "omega", "a", "mu", "c", "kappa", "d"}) {
    records.push_back({std::string("apt-cache show ") + n, "", 0});
    if (std::string_view(n) != "b") want.push_back(records.back().Cmd);
  }
  records.push_back({"apt-cache show b", "again", 0});
  want.push_back("apt-cache show b");
  std::unique_ptr<ReplayExecutor> replay = Replay(records);
  ReplayExecutor& r = *replay;
  EXPECT_EQ(r.GetCmds(), want);
  // Another order of the same names is another key.
  Expected<ExecutionPtr> ran = r.Exec("apt-cache", {"show", "b", "a"});
  ASSERT_FALSE(ran.has_value());
  std::string expected =
      "Unable to replay command 'apt-cache show b a'.\nNo command found in the debug log; available commands:";
  for (const std::string& c : want) expected += "\n" + c;
  EXPECT_EQ(ran.error().message, expected);
}

TEST(NewReplayExecutor, ReadsAFile) {
  TempDir dir;
  const std::string file = dir.Write("replay.log", Record("apt-cache show a", "Package: a"));
  Expected<std::unique_ptr<ReplayExecutor>> r = NewReplayExecutor(file);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)->GetCmds(), std::vector<std::string>{"apt-cache show a"});
  EXPECT_EQ((*r)->Exec("apt-cache", {"show", "a"}).value()->CombinedOut, "Package: a");
}

// Texts with every kind of escape the writer makes, and raw bytes it keeps.
std::string EscapeDense(size_t bytes) {
  static constexpr std::string_view kPieces[] = {"\"",
                                                 "\\",
                                                 "\x01",
                                                 "\x1b",
                                                 "\t",
                                                 "\n",
                                                 "\r",
                                                 "\b",
                                                 "\f",
                                                 "<",
                                                 ">",
                                                 "&",
                                                 "\x7f",
                                                 "\xc3\xa9",
                                                 "\xe2\x82\xac",
                                                 "\xf0\x9f\x98\x80",
                                                 "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9",
                                                 "abc",
                                                 "de"};
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) s += kPieces[(i * 7 + i / 3) % std::size(kPieces)];
  return s;
}

// Every record is checked when the file is loaded, the ones never asked
// for included; the one asked for reads back as it was written.
TEST(NewReplayExecutor, ChecksEveryRecordAndDecodesTheOneAskedFor) {
  TempDir dir;
  Execution asked{"apt-cache show a", EscapeDense(300000), 0};
  Execution other{"apt-cache show b", EscapeDense(200000), 100};
  const std::string good = DebugRecord(Execution{"apt-cache show a", "an earlier answer", 0}) + "\n" +
                           DebugRecord(other) + "\n" + DebugRecord(asked) + "\n";
  const std::string file = dir.Write("replay.log", good);
  Expected<std::unique_ptr<ReplayExecutor>> r = NewReplayExecutor(file);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  Expected<ExecutionPtr> got = (*r)->Exec("apt-cache", {"show", "a"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, asked) << "the later record of a command wins";
  EXPECT_EQ((*r)->Exec("apt-cache", {"show", "a"}).value(), *got) << "decoded once";
  EXPECT_EQ(*(*r)->Exec("apt-cache", {"show", "b"}).value(), other);

  // A fault deep in the output of a record that no run asks for.
  std::string bad = DebugRecord(other);
  bad.insert(bad.find("\",\n \"ExitCode\""), "\\u12x4");
  const struct {
    std::string name, text, fault;
  } cases[] = {
      {"bad output never asked for", good + bad + "\n", "invalid character 'x' in \\u hexadecimal character escape"},
      {"bad output before the one asked for", bad + "\n" + good,
       "invalid character 'x' in \\u hexadecimal character escape"},
      {"control byte in an output", good + DebugRecord(other).replace(40, 1, "\x02") + "\n",
       "invalid character '\\x02' in string literal"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write(c.name + ".log", c.text);
    Expected<std::unique_ptr<ReplayExecutor>> failed = NewReplayExecutor(path);
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error().message, "Error encountered deserializing Execution object.\n" + c.fault) << c.name;
    EXPECT_TRUE(failed.error().line) << c.name;
  }
}

// A file that cannot be opened or read, and an invalid record, fail with a
// report line.
TEST(NewReplayExecutor, Faults) {
  const std::string missing = "/tmp/replay-test-no-such-file";
  TempDir dir;
  const std::string bad = dir.Write("replay.log", "EXECUTION-OBJ-START\nEXECUTION-OBJ-END\n");
  const struct {
    std::string path;
    std::string want;
    bool line;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory", true},
      {"/tmp", "read /tmp: is a directory", true},
      {bad, "Error encountered deserializing Execution object.\nunexpected end of JSON input", true},
  };
  for (const auto& c : cases) {
    Expected<std::unique_ptr<ReplayExecutor>> r = NewReplayExecutor(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().line, c.line) << c.path;
  }
}

}  // namespace
}  // namespace brimlet
