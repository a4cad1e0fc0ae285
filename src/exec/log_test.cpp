#include "log.h"
#include "json_write_internal.h"
#include "shared_testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace brimlet {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the leading "YYYY/MM/DD HH:MM:SS " of each entry line.
std::string Mask(const std::string& s) {
  return std::regex_replace(s, std::regex("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "), "$1DATE ");
}

// Closes the log at the end of a test, so that no later test finds it open.
struct CloseLogAtEnd {
  ~CloseLogAtEnd() { CloseLog(); }
};

TEST(EntryFormat, PrefixAndNewline) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(EntryPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(EntryPrefix(1798156799), "2026/12/24 23:59:59 ");
  EXPECT_EQ(FormatEntry("P ", "msg"), "P msg\n");
  EXPECT_EQ(FormatEntry("P ", "msg\n"), "P msg\n");
  EXPECT_EQ(FormatEntry("P ", "two\nlines"), "P two\nlines\n");
  EXPECT_EQ(FormatEntry("P ", "ends in blank line\n\n"), "P ends in blank line\n\n");
  EXPECT_EQ(FormatEntry("P ", ""), "P \n");
}

TEST(ErrnoText, LowerCaseFirstLetter) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOEXEC), "exec format error");
  EXPECT_EQ(ErrnoText(E2BIG), "argument list too long");
}

TEST(WriteFully, WaitsForRoomInANonBlockingPipe) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string text;
  for (int i = 0; text.size() < (size_t{1} << 20); ++i) text += std::to_string(i) + ' ';
  std::string got;
  // A reader that starts late and takes small pieces.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buf[1000];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteFully(p[1], text), 0);
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(got == text);
  EXPECT_EQ(got.size(), text.size());
}

TEST(WriteFully, ReportsTheFailedWrite) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteFully(p[1], "line\n"), EPIPE);
  close(p[1]);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(WriteFully(full, "line\n"), ENOSPC);
  close(full);
  EXPECT_EQ(WriteFully(full, "line\n"), EBADF);
  EXPECT_EQ(WriteFully(full, ""), 0);  // nothing to write, nothing fails
}

TEST(Logger, DebugEntriesOnlyWithDebug) {
  TempDir dir;
  CloseLogAtEnd close_log;
  std::string log = dir.path() + "/b.log";
  ASSERT_TRUE(OpenLog(log, false));
  int calls = 0;
  Debug("not %s", "written");
  DebugLazyPieces([&](const auto& put) {
    ++calls;
    return put("never", true);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ReadAll(log), "");

  // OpenLog removes the old file and starts a new one.
  Expected<const Logger*> opened = OpenLog(log, true);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->absolute_path, log);
  Debug("Skipping invalid line: %+v\n", "x");
  DebugLazyPieces([&](const auto& put) {
    ++calls;
    return put("ends in newline\n", true);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Mask(ReadAll(log)), "DATE Debug log created at " + log +
                                    "\n"
                                    "DATE Skipping invalid line: x\n"
                                    "DATE ends in newline\n\n");
}

// Every entry is in the file, whole and in order, as soon as it is written,
// long ones and those formatted in place included.
TEST(Logger, EntriesReachTheFileAtOnceWholeAndInOrder) {
  TempDir dir;
  CloseLogAtEnd close_log;
  std::string log = dir.path() + "/h.log";
  ASSERT_TRUE(OpenLog(log, true));
  const std::string big(200000, 'b');  // longer than any write buffer
  const std::string line(70, 'x');
  std::string expected = "DATE Debug log created at " + log + "\n";
  struct Case {
    std::string message;  // as Debug formats it
    std::string entry;    // what the file must hold after the prefix
  };
  std::vector<Case> cases;
  for (int i = 0; i < 1500; ++i) cases.push_back({"Skipping invalid line: " + line + "\n", ""});
  for (Case& c : cases) c.entry = c.message;
  cases.push_back({"", "\n"});
  cases.push_back({"no newline", "no newline\n"});
  cases.push_back({"two\nlines", "two\nlines\n"});
  cases.push_back({big, big + "\n"});
  cases.push_back({"after the big one\n", "after the big one\n"});
  for (const Case& c : cases) {
    if (c.message.size() > 100) {
      WriteEntry(c.message);
    } else {
      Debug("%s", c.message);
    }
    expected += "DATE " + c.entry;
    if (&c == &cases[10] || &c == &cases.back()) {
      EXPECT_EQ(Mask(ReadAll(log)), expected);
    }
  }
  WriteEntry(big + "\n", EntryEnd::kNewline);  // always one more newline
  expected += "DATE " + big + "\n\n";
  WriteEntry("short", EntryEnd::kNewline);
  expected += "DATE short\n";

  EXPECT_EQ(Mask(ReadAll(log)), expected);
}

// Whatever is at the log path is removed, not opened: a pipe there must not
// block, and a link goes while its target stays.
TEST(Logger, OpenLogReplacesWhatIsAtThePath) {
  struct Case {
    const char* what;
    std::string make;  // shell command creating it at $P
  };
  const Case cases[] = {
      {"old log", "printf 'old entry\\n' > \"$P\""},
      {"named pipe", "mkfifo \"$P\""},
      {"empty directory", "mkdir \"$P\""},
      {"link to a file", "echo kept > \"$P.target\" && ln -s \"$P.target\" \"$P\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CloseLogAtEnd close_log;
    const std::string log = dir.path() + "/r.log";
    ASSERT_EQ(std::system(("P='" + log + "'; " + c.make).c_str()), 0);
    ASSERT_TRUE(OpenLog(log, false));
    ReleaseRemovedLog();
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadAll(log), "");
    if (std::string(c.what) == "link to a file") {
      EXPECT_EQ(ReadAll(log + ".target"), "kept\n");
    }
  }
}

TEST(Logger, CreatedWithMode0644AndCloseOnExec) {
  TempDir dir;
  CloseLogAtEnd close_log;
  std::string log = dir.path() + "/m.log";
  mode_t old = umask(0);
  Expected<const Logger*> opened = OpenLog(log, false);
  umask(old);
  ASSERT_TRUE(opened);
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fcntl((*opened)->fd, F_GETFD) & FD_CLOEXEC);
}

TEST(Logger, CloseLogLeavesNone) {
  TempDir dir;
  const std::string log = dir / "c.log";
  ASSERT_TRUE(OpenLog(log, true));
  CloseLog();
  EXPECT_FALSE(DebugEnabled());
  WriteEntry("after the close");
  Debug("nor %s", "this");
  EXPECT_EQ(Mask(ReadAll(log)), "DATE Debug log created at " + log + "\n");
}

TEST(LoggerDeathTest, FatalReports) {
  // The forked child writes the entry to the log that this process opened.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  CloseLogAtEnd close_log;
  std::string log = dir.path() + "/f.log";
  ASSERT_TRUE(OpenLog(log, false));
  // An error text's line is ended on standard error as in the entry, and
  // one that ends in a newline gets no second one.
  EXPECT_EXIT(Fatal("exit status 100"), ::testing::ExitedWithCode(1), "^exit status 100\n$");
  EXPECT_EQ(Mask(ReadAll(log)), "DATE exit status 100\n");

  ASSERT_TRUE(OpenLog(log, false));
  EXPECT_EXIT(Fatal("first\nlast\n"), ::testing::ExitedWithCode(1), "^first\nlast\n$");
  EXPECT_EQ(Mask(ReadAll(log)), "DATE first\nlast\n");

  ASSERT_TRUE(OpenLog(log, false));
  EXPECT_EXIT(Fatalf("Command '%s' not recognized.", "x"), ::testing::ExitedWithCode(1),
              "^Command 'x' not recognized.\n$");
  EXPECT_EQ(Mask(ReadAll(log)), "DATE Command 'x' not recognized.\n");

  ASSERT_TRUE(OpenLog(log, false));
  EXPECT_EXIT(Fatalf("first\n%s", "second"), ::testing::ExitedWithCode(1), "^first\nsecond\n$");
  EXPECT_EQ(Mask(ReadAll(log)), "DATE first\nsecond\n");
}

Execution Record(std::string out) {
  Execution e;
  e.Cmd = "apt-cache --quiet=0 --no-all-versions show foo";
  e.CombinedOut = std::move(out);
  return e;
}

// An entry given in pieces is the entry WriteEntry makes of their text.
TEST(Logger, EntryInPiecesIsTheWholeEntry) {
  const std::vector<std::vector<std::string>> texts = {
      {""},
      {"a"},
      {"a\n"},
      {"\n"},
      {"a", "b\n"},
      {"", "x", ""},
      {"two\n", "lines"},
      {"ends\n", ""},
      {std::string(100000, 'b'), "c", std::string(100000, 'd')},
  };
  for (EntryEnd end : {EntryEnd::kNewlineIfMissing, EntryEnd::kNewline}) {
    for (const auto& pieces : texts) {
      TempDir dir;
      CloseLogAtEnd close_log;
      const std::string log = dir / "p.log";
      ASSERT_TRUE(OpenLog(log, false));
      std::string joined;
      EntryPieces entry(end);
      for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(entry.Put(pieces[i], i + 1 == pieces.size()), 0);
        joined += pieces[i];
      }
      const std::string streamed = Mask(ReadAll(log));
      WriteEntry(joined, end);
      EXPECT_EQ(Mask(ReadAll(log)), streamed + streamed) << joined.substr(0, 20);
      EXPECT_TRUE(streamed.starts_with("DATE ")) << streamed;
    }
  }
}

// The debug record written as it is encoded is, byte for byte, the entry
// of the record built whole, whatever the output.
TEST(Logger, StreamedRecordIsTheWholeRecordsEntry) {
  using namespace std::string_literals;
  const std::vector<std::string> outputs = {
      "",
      "Package: foo\nVersion: 1.0\n",
      Dense(1000),
      "\xff\xc3\xe2\x80\xa9\x00\x1f"s,
      std::string(kRecordPieceSize - 100, 'p'),
      Dense(kRecordPieceSize),
      Dense(7 * kRecordPieceSize + 11),
  };
  for (const std::string& out : outputs) {
    TempDir dir;
    CloseLogAtEnd close_log;
    const std::string log = dir / "s.log";
    ASSERT_TRUE(OpenLog(log, true));
    const Execution e = Record(out);
    const size_t created = ReadAll(log).size();
    DebugLazyPieces([&](const auto& put) { return WriteDebugRecord(e, put); });
    const std::string streamed = ReadAll(log).substr(created);
    EntryPieces(EntryEnd::kNewline).Put(DebugRecord(e), true);
    const std::string both = ReadAll(log).substr(created);
    ASSERT_EQ(both.size(), 2 * streamed.size()) << out.size();
    // Large texts are compared without printing them.
    EXPECT_TRUE(Mask(streamed) == Mask(both.substr(streamed.size()))) << out.size();
    EXPECT_TRUE(Mask(streamed) == "DATE " + DebugRecord(e) + "\n") << out.size();
  }
}

// A streamed record that the log cannot take whole, wherever the write
// fails, is taken off the file again: what was there before stays, nothing
// is written after it, and the run's report is that of the failed write.
TEST(LoggerDeathTest, StreamedRecordCutShortIsTakenOff) {
  // The forked child writes to the log that this process opened.
  GTEST_FLAG_SET(death_test_style, "fast");
  const Execution e = Record(Dense(3 * kRecordPieceSize));
  const size_t entry = 20 + DebugRecord(e).size() + 1;  // prefix, record, newline
  // Bytes of the entry the file has room for: inside the prefix, inside the
  // first piece, exactly the first write, inside a later piece, all but the
  // newline.
  for (size_t room : {size_t{5}, size_t{1000}, 20 + kRecordPieceSize, 2 * kRecordPieceSize + 77, entry - 1}) {
    TempDir dir;
    CloseLogAtEnd close_log;
    const std::string log = dir / "d.log";
    ASSERT_TRUE(OpenLog(log, true));
    Debug("before the record");
    const std::string before = ReadAll(log);
    EXPECT_EXIT(
        {
          signal(SIGXFSZ, SIG_IGN);
          struct rlimit limit {};
          getrlimit(RLIMIT_FSIZE, &limit);
          limit.rlim_cur = static_cast<rlim_t>(before.size() + room);
          setrlimit(RLIMIT_FSIZE, &limit);
          DebugLazyPieces([&](const auto& put) { return WriteDebugRecord(e, put); });
          Debug("after the failed record");
          WriteEntry("nor this");
          int refused = 0;
          DebugLazyPieces([&](const auto& put) { return refused = put("nor a later record", true); });
          if (refused != ECANCELED) std::exit(3);
          if (CheckLog()) std::exit(0);
          Fatal("a later failure");
        },
        ::testing::ExitedWithCode(1), "^[0-9/: ]{20}write " + log + ": file too large\n$");
    const std::string after = ReadAll(log);
    EXPECT_EQ(after.size(), before.size()) << room;
    EXPECT_TRUE(after == before) << room;
  }
}

TEST(Logger, UnopenableLogIsAFailure) {
  Expected<const Logger*> opened = OpenLog("/nonexistent-dir/x.log", false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "open /nonexistent-dir/x.log: no such file or directory");
  EXPECT_FALSE(DebugEnabled());
}

}  // namespace
}  // namespace brimlet
