// The replay file read: records found between their markers in any text
// around them, the same wherever the reads end, and a fault that keeps
// nothing.
#include "replay.h"
#include "shared_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_write_internal.h"
#include "log.h"
#include "record.h"
#include "replay_internal.h"
#include "replay_testutil.h"

namespace brimlet {
namespace {

using namespace replaytest;

// cmd -> (CombinedOut, ExitCode): comparable, printable view of the records.
using Records = std::map<std::string, std::pair<std::string, int64_t>>;

// Decodes every record of a loaded file, so a comparison covers the output text and not just its
// place in the buffer. Each cmd comes from the map itself, so the null that Decode gives for an
// unknown command does not come up here.
Records View(const ReplayFile& file) {
  Records r;
  for (const auto& [cmd, record] : file.records) {
    Expected<ExecutionPtr> e = file.Decode(cmd);
    EXPECT_TRUE(e.has_value()) << cmd;
    // The expectation above has already failed the test; skipping the record avoids reading a
    // value that is not there, and the others are still compared.
    if (!e) continue;
    EXPECT_NE(*e, nullptr) << cmd;
    EXPECT_EQ(cmd, (*e)->Cmd);
    EXPECT_EQ(record.exitCode, (*e)->ExitCode);
    r[cmd] = {(*e)->CombinedOut, (*e)->ExitCode};
  }
  return r;
}

// Puts a carriage return before every line feed, whatever stands before it: "a\nb" becomes
// "a\r\nb", while text that already has "\r\n" would get "\r\r\n". Inputs are therefore written
// with bare line feeds first.
std::string Crlf(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == '\n') r.push_back('\r');
    r.push_back(c);
  }
  return r;
}

// What one read of an input came to: the decoded records, or the fault with no records beside it.
// The default comparison lets a test check both at once.
struct Outcome {
  Records records;
  std::optional<std::string> fault;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "fault=" << (o.fault ? *o.fault : "<none>") << " records={";
  // Prints an output's length instead of its text, since some cases hold outputs of hundreds of
  // thousands of bytes that would bury the failure message.
  for (const auto& [cmd, v] : o.records) *os << "[" << cmd << "]=(" << v.first.size() << " bytes, " << v.second << ") ";
  *os << "}";
}

// Why a record is not a valid record, from the report of a reader's failure.
std::string RecordFault(const Failure& failure) {
  const std::string head = "Error encountered deserializing Execution object.\n";
  EXPECT_TRUE(failure.line) << "a report line, which gets its newline";
  EXPECT_EQ(failure.message.substr(0, head.size()), head);
  // The start is clamped to the message's length because substr throws when it begins past the
  // end. A message shorter than the head thus gives an empty fault, after the expectation above
  // has reported the mismatch.
  return failure.message.substr(std::min(head.size(), failure.message.size()));
}

// Feeds the input in pieces that end at the given offsets.
Outcome ReadPieces(std::string_view input, const std::vector<size_t>& cuts) {
  // The cuts must ascend and stay within the input, as end - pos is unsigned and would wrap. Ten
  // bytes with a cut at 4 are fed as [0, 4) and [4, 10); with no cuts the whole input is one
  // piece.
  ReplayRecordReader reader(input.size());
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    // The reader is spent after a failure, so the first fault ends the feeding and becomes the
    // outcome; records stored before it are not reported.
    if (Expected<void> fed = FeedReplayBytes(reader, input.substr(pos, end - pos)); !fed)
      return {{}, RecordFault(fed.error())};
    pos = end;
  }
  // Commit scans no further than the last line feed it has seen. An end marker on an unterminated
  // last line is therefore found here, and its record can still fail.
  if (Expected<void> finished = reader.Finish(); !finished) return {{}, RecordFault(finished.error())};
  return {View(reader.Take()), std::nullopt};
}

// One input and what reading it must give. When fault is set it is the expected beginning of the
// fault text, and records is not compared.
struct Case {
  std::string name;
  std::string input;
  Records records;
  std::optional<std::string> fault = std::nullopt;
};

// The case's name stands for it in test listings, not its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  // Makes one line far longer than the markers and the log lines, and takes the input past the
  // size at which AnySplit stops trying every offset.
  const std::string big(200000, 'x');
  // The cases follow from the reader looking for one marker at a time: the start marker outside a
  // record, the end marker inside. A start marker within a record is thus plain text, harmless in
  // an output but a syntax error between members. An end marker within an output closes the record
  // before that line, which leaves the JSON cut short. A duplicate replaces the earlier record
  // even when its exit code differs, but it must be valid itself: the earlier one is no fallback.
  return {
      {"empty file", "", {}},
      {"log lines only", "2024/05/06 07:08:09 Debug log created at /x.log\nSkipping invalid line: a\n", {}},
      {"bare markers", "EXECUTION-OBJ-START\n" + Json("a", "out") + "\nEXECUTION-OBJ-END\n", {{"a", {"out", 0}}}},
      {"dated record between log lines",
       "2024/05/06 07:08:09 Debug log created at /x.log\n" + Record("a", "out") + "2024/05/06 07:08:10 Skipping\n",
       {{"a", {"out", 0}}}},
      {"text around markers is dropped",
       "junk EXECUTION-OBJ-START {\"Cmd\": \"no\"}\n" + Json("a", "out") + "\n} EXECUTION-OBJ-END trailing\n",
       {{"a", {"out", 0}}}},
      {"end marker outside a record is skipped", "EXECUTION-OBJ-END\n" + Record("a", "out"), {{"a", {"out", 0}}}},
      {"a line with both markers opens outside and closes inside",
       "EXECUTION-OBJ-START EXECUTION-OBJ-END\n" + Json("a", "out") + "\nEXECUTION-OBJ-END EXECUTION-OBJ-START\n" +
           Json("b", "lost") + "\n",
       {{"a", {"out", 0}}}},
      {"CRLF line ends",
       Crlf("log\n" + Record("a", "out") + Record("b", "more")),
       {{"a", {"out", 0}}, {"b", {"more", 0}}}},
      {"last line without a line feed",
       "EXECUTION-OBJ-START\n" + Json("a", "out") + "\nEXECUTION-OBJ-END",
       {{"a", {"out", 0}}}},
      {"last line ends in a carriage return",
       "EXECUTION-OBJ-START\r\n" + Json("a", "out") + "\r\nEXECUTION-OBJ-END\r",
       {{"a", {"out", 0}}}},
      {"empty lines inside and outside",
       "\n\nEXECUTION-OBJ-START\n\n" + Json("a", "out") + "\n\n\r\nEXECUTION-OBJ-END\n\n",
       {{"a", {"out", 0}}}},
      {"unclosed record at the end is dropped",
       Record("a", "out") + "EXECUTION-OBJ-START\n" + Json("b", "lost") + "\n",
       {{"a", {"out", 0}}}},
      {"unclosed record that is not even valid JSON",
       Record("a", "out") + "EXECUTION-OBJ-START\n{ \"Cmd\":",
       {{"a", {"out", 0}}}},
      {"later duplicate replaces",
       Record("a", "first") + Record("b", "other") + Record("a", "second", 2),
       {{"a", {"second", 2}}, {"b", {"other", 0}}}},
      {"start directly followed by end",
       Record("a", "out") + "EXECUTION-OBJ-START\nEXECUTION-OBJ-END\n",
       {},
       "unexpected end of JSON input"},
      {"record cut short by a new start line",
       "EXECUTION-OBJ-START\n{\n \"Cmd\": \"a\",\n" + Record("b", "out"),
       {},
       "invalid character '2' "},
      {"start marker inside the recorded output",
       Record("a", "x EXECUTION-OBJ-START y"),
       {{"a", {"x EXECUTION-OBJ-START y", 0}}}},
      {"end marker inside the recorded output cuts the record",
       Record("a", "x EXECUTION-OBJ-END y"),
       {},
       "unexpected end of JSON input"},
      {"compact one-line record",
       "EXECUTION-OBJ-START\n{\"Cmd\":\"a\",\"CombinedOut\":\"o\",\"ExitCode\":7}\nEXECUTION-OBJ-END\n",
       {{"a", {"o", 7}}}},
      {"record without Cmd",
       "EXECUTION-OBJ-START\n{\"CombinedOut\":\"o\",\"ExitCode\":0}\nEXECUTION-OBJ-END\n",
       {},
       "missing field Execution.Cmd of type string"},
      {"record with a null ExitCode after a good one",
       Record("a", "out") +
           "EXECUTION-OBJ-START\n{\"Cmd\":\"b\",\"CombinedOut\":\"\",\"ExitCode\":null}\nEXECUTION-OBJ-END\n",
       {},
       "cannot unmarshal null into field Execution.ExitCode of type int64"},
      {"a line of 200,000 bytes", Record("a", big), {{"a", {big, 0}}}},
      // A carriage return is cut from each line's end before the record is
      // read, so an output left open at a CRLF line end meets the line feed.
      {"CRLF line end inside an output",
       Crlf("EXECUTION-OBJ-START\n{\"Cmd\":\"a\",\"CombinedOut\":\"open\n}\nEXECUTION-OBJ-END\n"),
       {},
       "invalid character '\\n' in string literal"},
      {"carriage return inside an output",
       "EXECUTION-OBJ-START\n{\"Cmd\":\"a\",\"CombinedOut\":\"x\ry\"}\nEXECUTION-OBJ-END\n",
       {},
       "invalid character '\\r' in string literal"},
      {"CRLF line end inside a number",
       Crlf("EXECUTION-OBJ-START\n{\"Cmd\":\"a\",\"ExitCode\":-\n1}\nEXECUTION-OBJ-END\n"),
       {},
       "invalid character '\\n' in numeric literal"},
      {"CRLF records with escapes",
       Crlf(Record("a", "x\\\"y\\u00e9\\n") + Record("b", "\\\\")),
       {{"a", {"x\"y\xc3\xa9\n", 0}}, {"b", {"\\", 0}}}},
      {"later duplicate without an output",
       Record("a", "first") + "EXECUTION-OBJ-START\n{\"Cmd\":\"a\",\"ExitCode\":0}\nEXECUTION-OBJ-END\n",
       {},
       "missing field Execution.CombinedOut of type string"},
      {"bad escape in a record after good ones",
       Record("a", "out") + Record("b", big + "\\q") + Record("c", "out"),
       {},
       "invalid character 'q' in string escape code"},
  };
}

// Holds no state; it only ties the tests below to the Case parameter, so that each of them runs
// once for every entry of Cases().
class ReplayReaderTest : public ::testing::TestWithParam<Case> {};

// The fault texts of syntax errors start with a fixed form; the rest names
// the place and may be worded freely.
void ExpectOutcome(const Case& c, const Outcome& got, const std::string& how) {
  if (c.fault) {
    // Guards the dereference below. A failed ASSERT leaves this helper alone, not the calling
    // test, so the loop in AnySplit goes on to its remaining cuts.
    ASSERT_TRUE(got.fault.has_value()) << how;
    EXPECT_EQ(got.fault->substr(0, c.fault->size()), *c.fault) << how;
  } else {
    // Compares the whole outcome, so a missing record, an extra one or an unexpected fault fails
    // alike.
    EXPECT_EQ(got, (Outcome{c.records, std::nullopt})) << how;
  }
}

// The plain run of each case: all bytes arrive in one piece, then Finish. A case that fails here
// as well as in AnySplit has its cause in the scan or the record check, not in how pieces are
// joined.
TEST_P(ReplayReaderTest, WholeInput) {
  const Case& c = GetParam();
  ExpectOutcome(c, ReadPieces(c.input, {}), "whole");
}

// Lines and markers must come out the same wherever the reads happen to end.
TEST_P(ReplayReaderTest, AnySplit) {
  const Case& c = GetParam();
  const size_t n = c.input.size();
  // Each cut reads the whole input again, so trying all offsets costs the square of its length. Up
  // to 4000 bytes every offset is tried; beyond that about a thousand are, for example a step of
  // 200 for 200,100 bytes.
  const size_t step = n > 4000 ? n / 997 : 1;
  // Both ends are included: a cut at 0 gives an empty first piece, and one at n an empty last
  // piece. Neither may change the result.
  for (size_t cut = 0; cut <= n; cut += step)
    ExpectOutcome(c, ReadPieces(c.input, {cut}), "cut at " + std::to_string(cut));
  std::vector<size_t> bytewise;
  // Starts at 1 and stops before n, since ReadPieces adds the input's end itself. With step 1
  // every byte arrives alone, so each marker and each CRLF pair is split across calls; the reader
  // must hold an unfinished line until its line feed comes.
  for (size_t i = 1; i < n; i += step) bytewise.push_back(i);
  ExpectOutcome(c, ReadPieces(c.input, bytewise), "in pieces of " + std::to_string(step));
}

INSTANTIATE_TEST_SUITE_P(Lines, ReplayReaderTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be unique. "CRLF line ends" becomes
                           // "CRLF_line_ends", so two case names that differ in punctuation alone
                           // would collide.
                           std::string s;
                           // The cast matters for bytes above 0x7f: where char is signed they are
                           // negative, which isalnum does not allow.
                           for (char ch : info.param.name)
                             s.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
                           return s;
                         });

// Reads fd, which is not expected to fail to read.
Outcome ReadFd(int fd) {
  // The name given here shows up only in the text of a failed read. The descriptor stays the
  // caller's to close. If the read does fail, the checks in RecordFault report it, because its
  // message lacks the head of a record's fault.
  Expected<ReplayFile> records = ReadReplayRecords(fd, "replay.log");
  if (records) return {View(*records), std::nullopt};
  return {{}, RecordFault(records.error())};
}

TEST(ReadReplayRecords, FileLargerThanOneRead) {
  // Records of about 300 KiB each straddle the boundaries of the large reads.
  std::string text;
  Records want;
  for (int i = 0; i < 12; ++i) {
    // Length and letter both differ from record to record, so an output taken from the wrong place
    // in the buffer cannot pass for the right one. Twelve of them make over 3.6 million bytes,
    // more than three chunks of 1,048,576.
    std::string out(300000 + i, static_cast<char>('a' + i));
    std::string cmd = "cmd " + std::to_string(i);
    text += "log line " + std::to_string(i) + "\r\n" + Record(cmd, out);
    want[cmd] = {out, 0};
  }
  TempDir dir;
  const std::string file = dir.Write("replay.log", text);
  int fd = open(file.c_str(), O_RDONLY);
  // An EXPECT and not an ASSERT, so that the descriptor is closed after a mismatch too.
  EXPECT_EQ(ReadFd(fd), (Outcome{want, std::nullopt}));
  close(fd);
}

// A pipe is not a regular file, so the reader starts without a size and its buffer is allocated by
// the first Room call instead of by the constructor.
TEST(ReadReplayRecords, PipeHasNoSizeHint) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string text = Record("a", "out") + Record("b", std::string(3000, 'z'));
  // Nothing reads the pipe yet, so the text has to fit in its capacity or this write would block
  // for good. That is why the second output is just 3000 bytes.
  ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The reading loop ends when read returns 0, which a pipe gives only once every write end is
  // closed. Without this the test would hang.
  close(p[1]);
  EXPECT_EQ(ReadFd(p[0]), (Outcome{{{"a", {"out", 0}}, {"b", {std::string(3000, 'z'), 0}}}, std::nullopt}));
  close(p[0]);
}

// The bad record stands between two good ones. The first is already stored when the second fails,
// and scanning stops there, so the third is not reached; the caller gets the fault in place of a
// file.
TEST(ReadReplayRecords, FaultKeepsNothing) {
  TempDir dir;
  const std::string file = dir.Write(
      "replay.log", Record("a", "out") + "EXECUTION-OBJ-START\n{} {}\nEXECUTION-OBJ-END\n" + Record("b", "out"));
  int fd = open(file.c_str(), O_RDONLY);
  Outcome got = ReadFd(fd);
  close(fd);
  ASSERT_TRUE(got.fault.has_value());
  // The first {} is a complete value, so the fault is the brace that follows it. The 22 characters
  // compared run through the blank after the quoted brace; the wording beyond them is left open.
  EXPECT_EQ(got.fault->substr(0, 22), "invalid character '{' ");
  EXPECT_TRUE(got.records.empty());
}

// Opening a directory for reading succeeds on Linux and the failure comes from the first read,
// which makes this a simple way to reach the read error branch.
TEST(ReadReplayRecords, DirectoryIsAReadError) {
  int fd = open("/tmp", O_RDONLY);
  ASSERT_GE(fd, 0);
  Expected<ReplayFile> records = ReadReplayRecords(fd, "/tmp");
  // Closed ahead of the assertions, which may leave the test early. The error text is already
  // built by then, so close cannot disturb it through errno.
  close(fd);
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error().message, "read /tmp: " + ErrnoText(EISDIR));
  EXPECT_TRUE(records.error().line) << "a report line, which ends with its newline";
}

}  // namespace
}  // namespace brimlet

// The replay executor: the stored record handed out for a command, the
// report for one never recorded, and a whole file checked as it is loaded.
namespace brimlet {
namespace {

using namespace replaytest;

// An executor over a log of the records, as the program writes them.
std::unique_ptr<ReplayExecutor> Replay(const std::vector<Execution>& records) {
  std::string log;
  // The line feed keeps a record's end line apart from the next start line. With both markers on
  // one line, the reader would drop the second as the rest of an end line and lose that record.
  for (const Execution& e : records) log += DebugRecord(e) + "\n";
  ReplayRecordReader reader(log.size());
  EXPECT_TRUE(FeedReplayBytes(reader, log).has_value());
  // Finish comes before Take because it scans any last line that Commit left waiting; Take then
  // moves the bytes and records out together, as the records are offsets into those bytes.
  EXPECT_TRUE(reader.Finish().has_value());
  return std::make_unique<ReplayExecutor>(reader.Take());
}

TEST(ReplayExecutor, HandsOutTheStoredRecord) {
  std::unique_ptr<ReplayExecutor> replay =
      Replay({{"apt-cache show a", "Package: a\n", 0}, {"bash -c x", "boom", 100}, {"true ", "", 0}});
  ReplayExecutor& r = *replay;
  ExecutionPtr first = r.Exec("apt-cache", {"show", "a"}).value();
  EXPECT_EQ(first->CombinedOut, "Package: a\n");
  // Compares the pointers, not the contents: the first look-up decodes the output and keeps the
  // result, and later ones return that same object.
  EXPECT_EQ(r.Exec("apt-cache", {"show", "a"}).value(), first) << "the same shared record each time";
  // A failed run is returned like any other; callers examine it.
  EXPECT_EQ(r.Exec("bash", {"-c", "x"}).value()->ExitCode, 100);
  // No arguments: the name and one blank.
  EXPECT_EQ(r.Exec("true", {}).value()->Cmd, "true ");
}

// With nothing recorded the report puts NONE on the same line, where it would otherwise list one
// command on each line below.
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
    // The first "b" is left out of the expected order because its later record replaces it. The
    // list becomes zeta, omega, a, mu, c, kappa, d and then b.
    if (std::string_view(n) != "b") want.push_back(records.back().Cmd);
  }
  records.push_back({"apt-cache show b", "again", 0});
  want.push_back("apt-cache show b");
  std::unique_ptr<ReplayExecutor> replay = Replay(records);
  ReplayExecutor& r = *replay;
  // GetCmds sorts by where each record starts in the file. A replacement stores its own start,
  // which is what moves b from second place to last.
  EXPECT_EQ(r.GetCmds(), want);
  // Another order of the same names is another key.
  Expected<ExecutionPtr> ran = r.Exec("apt-cache", {"show", "b", "a"});
  ASSERT_FALSE(ran.has_value());
  std::string expected =
      "Unable to replay command 'apt-cache show b a'.\nNo command found in the debug log; available commands:";
  // Each command follows a line feed, so the report does not end in one; the newline after the
  // whole is left to whoever prints it.
  for (const std::string& c : want) expected += "\n" + c;
  EXPECT_EQ(ran.error().message, expected);
}

TEST(NewReplayExecutor, ReadsAFile) {
  TempDir dir;
  const std::string file = dir.Write("replay.log", Record("apt-cache show a", "Package: a"));
  Expected<std::unique_ptr<ReplayExecutor>> r = NewReplayExecutor(file);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Takes the full path of a run: open, read to the end, check, then look up. The look-up needs
  // the file no more, as the executor holds its bytes.
  EXPECT_EQ((*r)->GetCmds(), std::vector<std::string>{"apt-cache show a"});
  EXPECT_EQ((*r)->Exec("apt-cache", {"show", "a"}).value()->CombinedOut, "Package: a");
}

// Texts with every kind of escape the writer makes, and raw bytes it keeps.
std::string EscapeDense(size_t bytes) {
  // Each piece is a literal of its own because a hex escape takes every hex digit that follows:
  // "\x01" and "b" written as one would be the single byte 0x1b.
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
  // The i / 3 term shifts the stride of 7, so that pieces meet changing neighbours: the indexes
  // begin 0, 7, 14, 2, 9, 16, 4. The text is the same on every run. Whole pieces are added, so no
  // UTF-8 sequence is cut and the result may exceed bytes by up to 3.
  for (size_t i = 0; s.size() < bytes; ++i) s += kPieces[(i * 7 + i / 3) % std::size(kPieces)];
  return s;
}

// Every record is checked when the file is loaded, the ones never asked
// for included; the one asked for reads back as it was written.
TEST(NewReplayExecutor, ChecksEveryRecordAndDecodesTheOneAskedFor) {
  TempDir dir;
  Execution asked{"apt-cache show a", EscapeDense(300000), 0};
  Execution other{"apt-cache show b", EscapeDense(200000), 100};
  // The short earlier answer has the same command as asked, so getting it back would show that the
  // first record had won. The unrelated record between them carries exit code 100, which must come
  // back as data and not as a failure.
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
  // The text searched for begins with the quote that closes the output, so the broken escape lands
  // at the output's very end and the checker must read all of it. This relies on the writer's
  // layout of a comma, a line feed and one blank before ExitCode; if that is not found, insert
  // throws.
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
    // The failure has to come from loading itself: no command is looked up in this loop, so a
    // fault left for Decode to find would go unnoticed here.
    ASSERT_FALSE(failed.has_value()) << c.name;
    // The message is compared in full, unlike the prefix check of the reader's cases, so any added
    // wording about the place of the fault would fail this test.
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
  // One case for each stage of loading: the open fails, the open succeeds but the first read
  // fails, and the bytes arrive but hold an empty record. The first two name the path in their
  // text; the third names no file.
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
    // Stops the test if loading succeeded, since there would be no error to look at below.
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().line, c.line) << c.path;
  }
}

}  // namespace
}  // namespace brimlet
