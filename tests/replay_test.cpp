// normalized-list answered from a replay file: how the file is read, and the
// reports a user sees when it cannot answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "replay_testutil.h"

namespace {

using namespace replay_e2e;

// grep keeps the heading and the line after it, and tail the last of these, so the output is one
// provider's line, such as "prov 2:3.0-1 (= )". The records below hold it behind "bash -c ", and a
// replay finds them by the command's text, so a change in the program's pipeline has to be made
// here too.
const std::string kPipeline = "apt-cache showpkg virt | grep -A 1 \"Reverse Provides\" | tail -1";
// This notice in the output of the first listing is what sends a name on to the pipeline above.
const std::string kVirtualNotice = "N: Can't select versions from package 'virt' as it is purely virtual\n";
// First line of the report when names cannot be resolved; the particular problem follows on the
// next line.
const std::string kListFailed =
    "Encountered error resolving some or all package names, see combined std[out,err] below.\n";

// Puts a carriage return before each newline: "a\nb\n" becomes "a\r\nb\r\n". One that is already
// there is not noticed and would be doubled.
std::string Crlf(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '\n') r.push_back('\r');
    r.push_back(c);
  }
  return r;
}

// The log entry of a fatal report whose standard-error text is err.
std::string FatalEntry(const std::string& err) { return "DATE " + err + (err.ends_with('\n') ? "" : "\n"); }

// One run against a replay file and everything it must give: both output streams, the exit status
// and the run's own log.
struct Case {
  std::string name;
  std::string file;  // the replay file's text, written to dir/replay.log
  Args args;         // "@DIR@" stands for the test's directory
  std::string out;
  // "@DIR@" is replaced here as in args, but not in out or log.
  std::string err;
  int status;
  std::optional<std::string> log = std::nullopt;  // default: empty, or the fatal entry of err
};

// A virtual name takes up to three records, asked for in turn. For "virt foo" the first listing
// gives foo=1.0 and the notice about virt, the pipeline's record names prov, and a second listing,
// of prov, gives the version 2:3.0-1; the line is then "foo=1.0 prov=2:3.0-1". The cases leave out
// or damage one of these steps, or the framing of the records around them.
std::vector<Case> Cases() {
  // A sound record that would answer for foo by itself. Put ahead of a damaged one, it shows
  // whether the damage is passed over, as with an unclosed record, or fails the whole run, as with
  // a truncated one.
  const std::string foo = Record(kList + " foo", "Package: foo\nVersion: 1.0\n");
  // NONE takes the place of the list when the file yielded no complete record.
  const std::string noneFoo =
      "Unable to replay command '" + kList + " foo'.\nNo command found in the debug log; available commands: NONE\n";
  // 5 << 20 is 5242880 characters without a newline, so a reader with a fixed limit on line length
  // would fail on it.
  const std::string huge(5 << 20, 'x');
  // This ends in a newline and standard error gets one more after it, while the log entry does
  // not. The case that uses it therefore gives its log in full: the default entry would keep both
  // newlines.
  const std::string damaged =
      "W: Target Packages is configured multiple times\nE: The package cache file is corrupted\n";
  return {
      {"markers anywhere in a line, other text dropped",
       "2024/05/06 07:08:09 Debug log created at /elsewhere/brimlet.log\n"
       "text before EXECUTION-OBJ-START and after\n" +
           Json(kList + " foo", "Package: foo\nVersion: 1.0\n") + "\n" + "} EXECUTION-OBJ-END and more\n",
       {"-replayfile", "replay.log", "normalized-list", "foo"},
       "foo=1.0\n",
       "",
       0},
      {"CR line ends, with a resolved virtual name",
       Crlf("log line\n" + Record(kList + " virt foo", kVirtualNotice + "\nPackage: foo\nVersion: 1.0\n") +
            Record("bash -c " + kPipeline, "prov 2:3.0-1 (= )\n") +
            Record(kList + " prov", "Package: prov\nVersion: 2:3.0-1\n")),
       {"-replayfile", "replay.log", "normalized-list", "virt", "foo"},
       "foo=1.0 prov=2:3.0-1\n",
       "",
       0},
      {"an unclosed record at the end is dropped, earlier ones answer",
       foo + "2024/05/06 07:08:10 EXECUTION-OBJ-START\n{\n \"Cmd\": \"" + kList + " foo\",\n",
       {"-replayfile", "replay.log", "normalized-list", "foo"},
       "foo=1.0\n",
       "",
       0},
      {"an unclosed record answers nothing",
       "EXECUTION-OBJ-START\n" + Json(kList + " foo", "Package: foo\nVersion: 1.0\n") + "\n",
       {"-replayfile", "replay.log", "normalized-list", "foo"},
       "",
       noneFoo,
       1},
      {"the later of two records for one command answers",
       foo + Record(kList + " foo", "Package: foo\nVersion: 2.0\n"),
       {"-replayfile", "replay.log", "normalized-list", "foo"},
       "foo=2.0\n",
       "",
       0},
      {"a line of several megabytes",
       Record(kList + " big", "Package: big\nVersion: 1.0\nDescription: " + huge + "\n"),
       {"-replayfile", "replay.log", "normalized-list", "big"},
       "big=1.0\n",
       "",
       0},
      {"a truncated record fails, even one the run never asks for",
       foo + "EXECUTION-OBJ-START\n{\n \"Cmd\": \"other\",\nEXECUTION-OBJ-END\n",
       {"-replayfile", "replay.log", "normalized-list", "foo"},
       "",
       "Error encountered deserializing Execution object.\nunexpected end of JSON input\n",
       1},
      {"text after the JSON value fails",
       "EXECUTION-OBJ-START\n" + Json(kList + " foo", "") + " junk\nEXECUTION-OBJ-END\n",
       {"-replayfile", "replay.log", "normalized-list", "foo"},
       "",
       "Error encountered deserializing Execution object.\ninvalid character 'j' after top-level value\n",
       1},
      {"an empty file answers nothing", "", {"-replayfile", "replay.log", "normalized-list", "foo"}, "", noneFoo, 1},
      {"a missing resolver record names the pipeline",
       Record(kList + " virt", kVirtualNotice),
       {"-replayfile", "replay.log", "normalized-list", "virt"},
       "",
       "Unable to replay command 'bash -c " + kPipeline +
           "'.\nNo command found in the debug log; available commands:\n" + kList + " virt\n",
       1},
      {"a recorded failure of apt-cache is reported with its output",
       Record(kList + " foo", "E: boom", 100),
       {"-replayfile", "replay.log", "normalized-list", "foo"},
       "",
       "Error encountered running " + kList +
           " foo\nExited with status code 100; see combined std[out,err] below:\nE: boom\n",
       1},
      {"a recorded failure of the resolver is reported",
       Record(kList + " virt", kVirtualNotice) + Record("bash -c " + kPipeline, "", -1),
       {"-replayfile", "replay.log", "normalized-list", "virt"},
       "",
       "Error encountered running bash -c " + kPipeline +
           "\nExited with status code -1; see combined std[out,err] below:\n",
       1},
      // The pipeline's status is tail's: a damaged apt shows only in its text.
      {"apt messages in the resolver's output are reported",
       Record(kList + " virt", kVirtualNotice) + Record("bash -c " + kPipeline, damaged),
       {"-replayfile", "replay.log", "normalized-list", "virt"},
       "",
       kListFailed + "unable to resolve virtual package 'virt'; apt-cache showpkg output below:\n" + damaged + "\n",
       1,
       "DATE " + kListFailed + "unable to resolve virtual package 'virt'; apt-cache showpkg output below:\n" + damaged},
      // The replay file is read before the positional arguments are counted.
      {"a missing replay file",
       "",
       {"-replayfile", "@DIR@/missing.log"},
       "",
       "open @DIR@/missing.log: no such file or directory\n",
       1},
      {"a directory as replay file",
       "",
       {"-replayfile", "@DIR@/emptybin", "normalized-list", "foo"},
       "",
       "read @DIR@/emptybin: is a directory\n",
       1},
  };
}

TEST(Replay, Cases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that brimlet.log holds the entries of this run alone.
    TempDir dir;
    dir.Write("replay.log", c.file);
    Args args;
    // The directory's path is known only now, so the table carries a placeholder for it.
    for (const std::string& a : c.args) args.push_back(ReplaceAll(a, "@DIR@", dir.path()));
    Result r = RunIn(dir, args);
    const std::string err = ReplaceAll(c.err, "@DIR@", dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, c.status);
    // A log given by the case wins. Otherwise a successful run must have logged nothing, and a
    // failed one exactly its report.
    const std::string log = c.log ? *c.log : c.status == 0 ? "" : FatalEntry(err);
    // Masking turns each entry's date and time into DATE, which the expected text can then spell
    // out.
    EXPECT_EQ(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")), log);
  }
}

// Each recorded command stands on a line of its own after the colon, in
// no defined order; the same names in another order are another command.
TEST(Replay, MissingCommandListsTheRecordedOnes) {
  TempDir dir;
  // The first command has the names that the run below asks for, but as "alpha beta"; it must be
  // listed and not used as the answer.
  const std::vector<std::string> recorded = {kList + " alpha beta", "bash -c " + kPipeline, kList + " gamma"};
  std::string file;
  for (const std::string& cmd : recorded) file += Record(cmd, "Package: x\n");
  dir.Write("replay.log", file);
  Result r = RunIn(dir, {"-replayfile", "replay.log", "normalized-list", "beta", "alpha"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  const std::string head =
      "Unable to replay command '" + kList + " beta alpha'.\nNo command found in the debug log; available commands:\n";
  // This has to stop the test: substr below throws if the report is shorter than head.
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  // The loop below relies on the last newline. Without it find would give npos, nl + 1 would wrap
  // to 0, and the loop would start again from the top without end.
  ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
  std::vector<std::string> listed;
  std::string rest = r.err.substr(head.size());
  for (size_t pos = 0; pos < rest.size();) {
    size_t nl = rest.find('\n', pos);
    listed.push_back(rest.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<std::string> want = recorded;
  // Both sides are sorted because the program lists the commands in no fixed order. Comparing
  // whole vectors also catches a command that is listed twice.
  std::sort(want.begin(), want.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);
  // The report is known to end in a newline here, so the entry is the date and the same text.
  EXPECT_EQ(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")), "DATE " + r.err);
}

// Records that a hostile or damaged log could hold: nothing but a package
// name and a version may become a word of the line, from apt-cache show and
// from the resolver alike, and the offending value is shown quoted.
TEST(Replay, HostileRecordsAreRefused) {
  // The bad text sits at different steps of the lookup: in the listing of the name itself, in the
  // pipeline's output, or in the provider's own listing after the first two went well.
  const std::string notice = kVirtualNotice;
  const std::string resolver = "bash -c " + kPipeline;
  const struct {
    std::string name;
    std::string file;
    // A value is quoted with its control characters made visible. For "prov 1.0\nevil 2.0 (= )"
    // the version runs to the next blank, across the newline, and is reported as "1.0\nevil".
    std::string problem;  // the text after the report's first line
  } cases[] = {
      {"an option as the name",
       Record(kList + " bash", "Package: bash -oDPkg::Post-Invoke::\nVersion: /path/script.sh\n"),
       "invalid package name \"bash -oDPkg::Post-Invoke::\" in apt-cache show output"},
      {"a path as the version", Record(kList + " bash", "Package: bash\nVersion: /path/script.sh\n"),
       "invalid version \"/path/script.sh\" of package 'bash' in apt-cache show output"},
      {"an escape sequence, shown visibly", Record(kList + " bash", "Package: bash\nVersion: 5.2\\u001b[2J\n"),
       "invalid version \"5.2\\x1b[2J\" of package 'bash' in apt-cache show output"},
      {"a tab inside the name", Record(kList + " bash", "Package: bash\\tx\nVersion: 5.2\n"),
       "invalid package name \"bash\\tx\" in apt-cache show output"},
      {"a pattern as the name", Record(kList + " bash", "Package: *\nVersion: 5.2\n"),
       "invalid package name \"*\" in apt-cache show output"},
      {"an equals sign in the version", Record(kList + " bash", "Package: bash\nVersion: 1=2\n"),
       "invalid version \"1=2\" of package 'bash' in apt-cache show output"},
      {"an empty version", Record(kList + " bash", "Package: bash\nVersion:\n"),
       "invalid version \"\" of package 'bash' in apt-cache show output"},
      {"a newline in the provider line",
       Record(kList + " virt", notice) + Record(resolver, "prov 1.0\nevil 2.0 (= )\n"),
       "invalid version \"1.0\\nevil\" of provider 'prov' of virtual package \"virt\""},
      {"an option as the provider", Record(kList + " virt", notice) + Record(resolver, "-oAPT::Get::x 1.0 (= )\n"),
       "invalid package name \"-oAPT::Get::x\" among the providers of virtual package \"virt\""},
      {"the provider's listing gives a bad version",
       Record(kList + " virt", notice) + Record(resolver, "prov 1.0 (= )\n") +
           Record(kList + " prov", "Package: prov\nVersion: 1.0 -o x\n"),
       "invalid version \"1.0 -o x\" of package 'prov' in apt-cache show output"},
      {"the provider's listing gives no record for it",
       Record(kList + " virt", notice) + Record(resolver, "prov 1.0 (= )\n") +
           Record(kList + " prov", "Package: other\nVersion: 1.0\n"),
       "apt-cache gave no record for provider 'prov'"},
      {"a listing that passes over the name asked for", Record(kList + " bash", "Package: dash\nVersion: 0.5\n"),
       "apt-cache gave no record for package 'bash'"},
      {"a notice in words the reader does not know",
       Record(kList + " bash", "N: Paket bash konnte nicht gefunden werden\n"),
       "apt-cache gave no record for package 'bash'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("replay.log", c.file);
    // The cases do not say which name to ask for; it follows from their records. The search text
    // ends in the quote that closes the command in the JSON, so it matches a listing of virt and
    // nothing longer. The other cases all record bash.
    const std::string name = c.file.find(kList + " virt\"") != std::string::npos ? "virt" : "bash";
    Result r = RunIn(dir, {"-replayfile", "replay.log", "normalized-list", name});
    // One refused value leaves the output empty; no part of the line is printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kListFailed + c.problem + "\n");
    EXPECT_EQ(r.status, 1);
    // The log must hold the report once and nothing else, with the same quoting as on standard
    // error.
    EXPECT_EQ(harness::MaskDates(harness::ReadFile(dir / "brimlet.log")), "DATE " + kListFailed + c.problem + "\n");
  }
}

// A run recorded before providers were listed a second time lacks that
// command: it is reported as missing, never answered with another line.
TEST(Replay, RecordingWithoutTheProviderListingIsReported) {
  TempDir dir;
  // The first two steps are recorded and go well: virt is found to be virtual and prov to provide
  // it. Only the listing of prov is absent, though the provider's line already carries a version,
  // 1.0, that could be mistaken for the answer.
  dir.Write("replay.log", Record(kList + " virt", kVirtualNotice) + Record("bash -c " + kPipeline, "prov 1.0 (= )\n"));
  Result r = RunIn(dir, {"-replayfile", "replay.log", "normalized-list", "virt"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // The command named as missing is the one for prov, not the one for virt that the user asked
  // about.
  const std::string head =
      "Unable to replay command '" + kList + " prov'.\nNo command found in the debug log; available commands:\n";
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  std::vector<std::string> listed;
  const std::string rest = r.err.substr(head.size());
  for (size_t pos = 0; pos < rest.size();) {
    const size_t nl = rest.find('\n', pos);
    listed.push_back(rest.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::sort(listed.begin(), listed.end());
  // listed was sorted just above, so the expected commands have to stand in sorted order as well,
  // the listing ahead of bash.
  EXPECT_EQ(listed, (std::vector<std::string>{kList + " virt", "bash -c " + kPipeline}));
}

}  // namespace
