// Faults of the files the program writes and reads: a log file it may not
// create or must not follow, an old log it may not remove, a replay file it
// cannot read or that holds garbage. Each must end in the report a user
// expects.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"

namespace {

using fake::Args;
using fake::Bench;
using harness::Options;
using harness::Result;

using fake::kFooRecord;

// Root is not stopped by permission bits, so as root the program runs as
// user nobody. It is started through a copy of the binary in the bench (its
// build tree may be closed to others) reached by the path invocation, a
// symbolic link to that copy that must exist before the call.
Result RunUnprivileged(const Bench& b, const std::string& invocation, const Args& args) {
  Options opts = b.Options();
  if (geteuid() != 0) {
    opts.program = invocation;
    opts.argv0 = invocation;
    return harness::Run(args, opts);
  }
  opts.program = "/usr/bin/setpriv";
  opts.argv0 = "setpriv";
  Args all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", invocation};
  all.insert(all.end(), args.begin(), args.end());
  return harness::Run(all, opts);
}

// Places a copy of the binary that anyone may run, and a link to it at
// link_name; the bench is opened for others to pass through.
void LinkRunnableCopy(const Bench& b, const std::string& link_name) {
  const std::string copy = b / "copy/brimlet";
  if (!harness::FileExists(copy)) {
    chmod(b.dir().path().c_str(), 0755);
    std::filesystem::create_directories(b / "copy");
    std::filesystem::copy_file(harness::Binary(), copy);
    chmod(copy.c_str(), 0755);
  }
  std::filesystem::create_directories(std::filesystem::path(b / link_name).parent_path());
  std::filesystem::create_symlink(copy, b / link_name);
}

TEST(Faults, LogFileThatCannotBeCreated) {
  // A directory the program may not write to.
  {
    Bench b;
    LinkRunnableCopy(b, "ro/brimlet");
    chmod((b / "ro").c_str(), 0555);
    Result r = RunUnprivileged(b, b / "ro/brimlet", {"normalized-list", "foo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::MaskDates(r.err), "DATE open " + b / "ro/brimlet.log" + ": permission denied\n");
    EXPECT_FALSE(harness::FileExists(b / "ro/brimlet.log"));
  }
  // A directory in the log's place that cannot be removed.
  {
    Bench b;
    b.dir().Write("brimlet.log/kept", "");
    Result r = b.Run({"normalized-list", "foo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::MaskDates(r.err), "DATE open ./brimlet.log: is a directory\n");
    EXPECT_TRUE(harness::FileExists(b / "brimlet.log/kept"));
  }
}

// A link at the log path is removed, never written through, whether it
// stands there before the run or is planted again while the run starts.
TEST(Faults, LinkAtTheLogPathIsNeverFollowed) {
  const struct {
    const char* label;
    bool victim_exists;
    Args args;
  } cases[] = {
      {"to a file", true, {"normalized-list", "foo"}},
      {"to a file, with debug", true, {"-debug", "normalized-list", "foo"}},
      {"to a missing file", false, {"normalized-list", "foo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.Program("apt-cache", kFooRecord);
    if (c.victim_exists) b.dir().Write("victim", "precious\n", 0600);
    ASSERT_EQ(symlink((b / "victim").c_str(), b.LogPath().c_str()), 0);
    Result r = b.Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "foo=1.0\n");
    if (c.victim_exists) {
      EXPECT_EQ(harness::ReadFile(b / "victim"), "precious\n");
    } else {
      EXPECT_FALSE(harness::FileExists(b / "victim"));
    }
    EXPECT_FALSE(std::filesystem::is_symlink(b.LogPath()));
    EXPECT_TRUE(std::filesystem::is_regular_file(b.LogPath()));
  }
}

TEST(Faults, LinkPlantedWhileTheLogIsCreatedIsNotFollowed) {
  // A race of timing: slowed down by a wrapper, the program loses every run.
  if (harness::UnderWrapper()) GTEST_SKIP() << "the race is timed; under the wrapper the planter wins every run";
  Bench b;
  b.dir().Write("victim", "precious\n", 0600);
  const std::string log = b.LogPath();
  const std::string victim = b / "victim";
  // Plants the link again as soon as the program has removed it; once
  // gentle, only every 50 microseconds, so that a busy machine (sanitizers,
  // tests beside this one), where the planter can win every run, still
  // shows a run that made its log.
  std::atomic<bool> stop{false};
  std::atomic<bool> gentle{false};
  std::thread planter([&] {
    while (!stop.load()) {
      (void)symlink(victim.c_str(), log.c_str());
      if (gentle.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      } else {
        std::this_thread::yield();  // leave the program a chance to win the race too
      }
    }
  });
  const std::string report =
      "Expected at least 2 non-flag arguments but found 0.\n" + std::string(harness::kCommandList);
  int created = 0;
  // 200 runs against the eager planter, then on, gently, until one has made its log.
  for (int i = 0; i < 2000 && (i < 200 || created == 0); ++i) {
    if (i == 200) gentle = true;
    Result r = b.Run({});
    ASSERT_EQ(r.status, 1);
    // Either the log was made, or the path was taken at every attempt.
    if (r.err == report) {
      ++created;
    } else {
      EXPECT_EQ(harness::MaskDates(r.err), "DATE open ./brimlet.log: file exists\n");
    }
  }
  stop = true;
  planter.join();
  EXPECT_EQ(harness::ReadFile(victim), "precious\n");
  EXPECT_GT(created, 0);
}

// In a shared sticky directory the old log of another user can be opened but
// not removed: the run stops rather than write over the old records.
TEST(Faults, OldLogThatCannotBeRemovedIsNotReused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the old log to a third user";
  Bench b;
  LinkRunnableCopy(b, "shared/brimlet");
  chmod((b / "shared").c_str(), 01777);
  const std::string old = "2026/01/01 00:00:00 EXECUTION-OBJ-START\nstale records\n";
  const std::string log = b.dir().Write("shared/brimlet.log", old, 0666);
  ASSERT_EQ(chown(log.c_str(), 12345, 12345), 0);
  Result r = RunUnprivileged(b, b / "shared/brimlet", {"-debug", "normalized-list", "foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(harness::MaskDates(r.err), "DATE open " + log + ": operation not permitted\n");
  EXPECT_EQ(harness::ReadFile(log), old);
}

TEST(Faults, EmptyDirectoryInTheLogsPlaceIsReplaced) {
  Bench b;
  b.Program("apt-cache", kFooRecord);
  std::filesystem::create_directory(b / "brimlet.log");
  Result r = b.Run({"normalized-list", "foo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(b.LogPath()));
}

TEST(Faults, ReplayFileThatCannotBeRead) {
  Bench b;
  // The run's own log must be creatable by the unprivileged user.
  LinkRunnableCopy(b, "run/brimlet");
  chmod((b / "run").c_str(), 0777);
  const std::string records = b.dir().Write("run/records", "", 0000);
  Result r = RunUnprivileged(b, b / "run/brimlet", {"-replayfile", records, "normalized-list", "foo"});
  const std::string want = "open " + records + ": permission denied";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, want + "\n");
  EXPECT_EQ(harness::MaskDates(harness::ReadFile(b / "run/brimlet.log")), "DATE " + want + "\n");
}

// Deterministic bytes of every value, line feeds among them.
std::string Garbage(size_t size, uint32_t seed) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back(static_cast<char>(seed >> 24));
  }
  return out;
}

TEST(Faults, ReplayFileOfBinaryGarbage) {
  const std::string none =
      "Unable to replay command 'apt-cache --quiet=0 --no-all-versions show foo'.\n"
      "No command found in the debug log; available commands: NONE\n";
  const std::string not_json = "Error encountered deserializing Execution object.\n";
  const struct {
    const char* label;
    std::string file;
    std::string want;
  } cases[] = {
      {"random bytes", Garbage(1 << 20, 7), none},
      {"zero bytes, one long line", std::string(1 << 20, '\0'), none},
      {"an executable's header between markers",
       "EXECUTION-OBJ-START\n\x7f"
       "ELF\x02\x01\x01" +
           Garbage(4096, 11) + "\nEXECUTION-OBJ-END\n",
       not_json + "invalid character '\\x7f' looking for beginning of value\n"},
      {"random bytes after a record's opening brace",
       "EXECUTION-OBJ-START\n{\xff" + Garbage(4096, 13) + "\nEXECUTION-OBJ-END\n",
       not_json + "invalid character '\\xff' looking for beginning of object key string\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.dir().Write("records", c.file);
    Result r = b.Run({"-replayfile", "records", "normalized-list", "foo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(b.Log(), "DATE " + c.want);
  }
}

}  // namespace
