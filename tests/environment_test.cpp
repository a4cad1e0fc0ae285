// Limits and stream states that a parent imposes: a replay file that is the
// run's own log, a file size limit, an address space limit, standard streams
// that are non-blocking, full or closed, and an empty argv[0]. Each must end
// in the whole answer or in a report and status 1, never in a silent loss.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"

extern char** environ;

namespace {

using fake::Args;
using fake::Bench;
using harness::Options;
using harness::Result;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using fake::kFooRecord;

using fake::CreatedEntry;

// Runs ./brimlet in the bench through prlimit with the given limit options.
Result RunLimited(const Bench& b, const Args& limits, const Args& args) {
  Options opts = b.Options();
  opts.program = "/usr/bin/prlimit";
  opts.argv0 = "prlimit";
  Args all = limits;
  all.push_back("--");
  all.push_back("./brimlet");
  all.insert(all.end(), args.begin(), args.end());
  return harness::Run(all, opts);
}

// Runs a shell command line in the bench, with the bench's PATH.
Result RunShell(const Bench& b, const Args& prefix, const std::string& script) {
  Options opts = b.Options();
  opts.program = prefix.empty() ? "/bin/sh" : prefix[0];
  opts.argv0 = opts.program;
  Args all(prefix.empty() ? prefix.begin() : prefix.begin() + 1, prefix.end());
  if (!prefix.empty()) all.push_back("/bin/sh");
  all.push_back("-c");
  all.push_back(script);
  return harness::Run(all, opts);
}

TEST(Environment, ReplayFileThatIsTheRunsOwnLogIsRefused) {
  const std::string recording =
      "2026/01/01 00:00:00 Debug log created at /somewhere/brimlet.log\n"
      "2026/01/01 00:00:00 EXECUTION-OBJ-START\n"
      "{\n \"Cmd\": \"apt-cache --quiet=0 --no-all-versions show foo\",\n"
      " \"CombinedOut\": \"Package: foo\\nVersion: 1.0\\n\",\n \"ExitCode\": 0\n}\n"
      "EXECUTION-OBJ-END\n";
  const struct {
    const char* label;
    std::string replay;  // "@DIR@" stands for the bench
    const char* link;    // a symbolic link made at this name to brimlet.log
    const char* hard;    // a hard link made at this name to brimlet.log
  } cases[] = {
      {"the log's own name", "brimlet.log", nullptr, nullptr},
      {"another spelling of it", "./sub/../brimlet.log", nullptr, nullptr},
      {"its absolute path", "@DIR@/brimlet.log", nullptr, nullptr},
      {"a link to it", "copy.log", "copy.log", nullptr},
      {"a hard link to it", "twin.log", nullptr, "twin.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.Program("apt-cache", kFooRecord);
    b.dir().Write("sub/.keep", "");
    b.dir().Write("brimlet.log", recording);
    if (c.link != nullptr) {
      ASSERT_EQ(symlink("brimlet.log", (b / c.link).c_str()), 0);
    }
    if (c.hard != nullptr) {
      ASSERT_EQ(link(b.LogPath().c_str(), (b / c.hard).c_str()), 0);
    }
    std::string replay = c.replay;
    if (replay.starts_with("@DIR@")) replay.replace(0, 5, b.dir().path());
    for (const Args& args : {Args{"-replayfile", replay, "normalized-list", "foo"},
                             Args{"-debug", "-replayfile", replay, "normalized-list", "foo"}}) {
      Result r = b.Run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(harness::MaskDates(r.err), "DATE replay file " + replay +
                                               " is this run's own log and would be destroyed by it: "
                                               "copy it elsewhere and replay the copy\n");
      EXPECT_EQ(harness::ReadFile(b.LogPath()), recording);
    }
  }
}

TEST(Environment, LogPathLinkedToTheReplayFileIsReplacedNotFollowed) {
  Bench b;
  const std::string recording =
      "EXECUTION-OBJ-START\n"
      "{\n \"Cmd\": \"apt-cache --quiet=0 --no-all-versions show foo\",\n"
      " \"CombinedOut\": \"Package: foo\\nVersion: 1.0\\n\",\n \"ExitCode\": 0\n}\n"
      "EXECUTION-OBJ-END\n";
  b.dir().Write("records", recording);
  ASSERT_EQ(symlink("records", b.LogPath().c_str()), 0);
  Result r = b.Run({"-replayfile", "records", "normalized-list", "foo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_EQ(harness::ReadFile(b / "records"), recording);
  EXPECT_FALSE(std::filesystem::is_symlink(b.LogPath()));
  EXPECT_EQ(b.Log(), "");
}

// Under a file size limit a write past it fails instead of killing the run.
TEST(Environment, LogPastTheFileSizeLimit) {
  const Args limit = {"--fsize=65536"};
  // A record of 200 KB: with debug it cannot be written whole.
  {
    Bench b;
    b.Program("apt-cache", "head -c 200000 /dev/zero | tr '\\0' x\nprintf '\\n\\nPackage: foo\\nVersion: 1.0\\n'");
    Result r = RunLimited(b, limit, {"-debug", "normalized-list", "foo"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::MaskDates(r.err), "DATE write ./brimlet.log: file too large\n");
    // The cut record is taken off again: what remains replays as written.
    EXPECT_EQ(b.Log(), CreatedEntry(b));
  }
  // Without debug a run that needs no entry is not affected.
  {
    Bench b;
    b.Program("apt-cache", "head -c 200000 /dev/zero | tr '\\0' x\nprintf '\\n\\nPackage: foo\\nVersion: 1.0\\n'");
    Result r = RunLimited(b, limit, {"normalized-list", "foo"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "foo=1.0\n");
    EXPECT_EQ(r.err, "");
  }
  // A fatal report larger than the limit still reaches standard error whole.
  {
    Bench b;
    b.Program("apt-cache",
              "i=0; while [ $i -lt 4000 ]; do echo \"N: Unable to locate package missing-$i\"; "
              "i=$((i+1)); done");
    Result r = RunLimited(b, limit, {"normalized-list", "foo"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Encountered error resolving some or all package names")) << r.err.substr(0, 200);
    EXPECT_TRUE(r.err.ends_with("N: Unable to locate package missing-3999\n"));
    EXPECT_GT(r.err.size(), size_t{65536});
  }
}

TEST(Environment, OutOfMemoryIsAFatalReport) {
  if (kSanitized) GTEST_SKIP() << "an address space limit does not work under AddressSanitizer";
  if (harness::UnderWrapper()) GTEST_SKIP() << "memory is the wrapper's, not the program's";
  const std::string report = "Out of memory.\n";
  // A replay file of one endless record: a start marker, then lines forever.
  {
    Bench b;
    Result r = RunShell(b, {"/usr/bin/prlimit", "--as=134217728", "--"},
                        "{ echo EXECUTION-OBJ-START; yes 'a line of a record that never ends'; } | "
                        "exec ./brimlet -replayfile /dev/stdin normalized-list foo");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(b.Log(), "DATE " + report);
  }
  // 100 MB of output with room for it once, not twice.
  {
    Bench b;
    b.Program("apt-cache", "head -c 100000000 /dev/zero");
    Result r = RunLimited(b, {"--as=157286400"}, {"-debug", "normalized-list", "foo"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report);
    EXPECT_EQ(b.Log(), CreatedEntry(b) + "DATE " + report);
  }
}

struct Spawned {
  int status = -1;
  int signal = 0;
  std::string out, err;
};

// Starts the built program directly (no wrapper) in the bench with exactly
// argv, an empty one included, and the bench's environment. Standard output
// and standard error are pipes, made non-blocking when asked, that are read
// only after a pause and then in small pieces: a slow reader.
Spawned Spawn(const Bench& b, const std::vector<std::string>& argv, bool nonblocking) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!kv.starts_with("PATH=") && !kv.starts_with("PWD=")) env_s.emplace_back(kv);
  }
  for (const std::string& s : b.Options().setenv) env_s.push_back(s);
  std::vector<char*> envp, args;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = argv;
  for (auto& a : argv_s) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string program = harness::Binary();
  const std::string dir = b.dir().path();

  int out_p[2], err_p[2];
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) return {};
  if (nonblocking) {
    // The flag belongs to the open pipe, so the program sees it too.
    fcntl(out_p[1], F_SETFL, O_NONBLOCK);
    fcntl(err_p[1], F_SETFL, O_NONBLOCK);
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_p[1], 1);
    dup2(err_p[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  close(out_p[1]);
  close(err_p[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Spawned s;
  struct pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
  std::string* into[2] = {&s.out, &s.err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) s.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

TEST(Environment, LongTextsReachSlowNonBlockingReadersWhole) {
  constexpr int kCount = 20000;
  // A line of about 800 KB, many times what a pipe holds.
  {
    Bench b;
    b.Program("apt-cache",
              "awk 'BEGIN { for (i = 0; i < " + std::to_string(kCount) +
                  "; i++) printf \"Package: a-package-with-a-rather-long-name-%05d\\nVersion: 1.0-%d\\n\\n\", i, i;"
                  " printf \"Package: foo\\nVersion: 1\\n\" }'");
    std::string want;
    char item[80];
    for (int i = 0; i < kCount; ++i) {
      std::snprintf(item, sizeof item, "%sa-package-with-a-rather-long-name-%05d=1.0-%d", i == 0 ? "" : " ", i, i);
      want += item;
    }
    want += " foo=1\n";  // the name asked for sorts after the others
    Spawned s = Spawn(b, {"./brimlet", "normalized-list", "foo"}, true);
    EXPECT_EQ(s.signal, 0);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out.size(), want.size());
    EXPECT_TRUE(s.out == want);
    EXPECT_EQ(s.err, "");
  }
  // A fatal report of about 700 KB on standard error; the log holds the same.
  {
    Bench b;
    b.Program("apt-cache", "awk 'BEGIN { for (i = 0; i < " + std::to_string(kCount) +
                               "; i++) printf \"N: Unable to locate package missing-package-number-%05d\\n\", i }'");
    Spawned s = Spawn(b, {"./brimlet", "normalized-list", "foo"}, true);
    EXPECT_EQ(s.signal, 0);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "");
    EXPECT_GT(s.err.size(), size_t{600000});
    EXPECT_TRUE(s.err.ends_with("N: Unable to locate package missing-package-number-19999\n"));
    EXPECT_TRUE(b.Log() == "DATE " + s.err);
  }
}

TEST(Environment, LineThatCannotBeWrittenIsAFailure) {
  const std::string unwritten = "Unable to write the package list to standard output: ";
  const struct {
    const char* label;
    std::string redirect;
    std::string reason;
  } cases[] = {
      {"a full device", ">/dev/full", "no space left on device"},
      {"a closed output", ">&-", "bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.Program("apt-cache", kFooRecord);
    Result r = RunShell(b, {}, "exec ./brimlet -debug normalized-list foo " + c.redirect);
    const std::string report = unwritten + c.reason + ".\n";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, report);
    const std::string log = b.Log();
    EXPECT_TRUE(log.starts_with(CreatedEntry(b) + "DATE EXECUTION-OBJ-START\n")) << log;
    EXPECT_TRUE(log.ends_with("EXECUTION-OBJ-END\nDATE " + report)) << log;
  }
}

// Linux hands a program started with no arguments one empty argument.
TEST(Environment, EmptyInvocationPathTakesTheProgramsName) {
  const struct {
    const char* label;
    std::vector<std::string> argv;
    int status;
    std::string err_start;
    std::string log;
  } cases[] = {
      {"no argument vector",
       {},
       1,
       "Expected at least 2 non-flag arguments but found 0.\n",
       "DATE Expected at least 2 non-flag arguments but found 0.\n" + std::string(harness::kCommandList)},
      {"an empty first argument",
       {""},
       1,
       "Expected at least 2 non-flag arguments but found 0.\n",
       "DATE Expected at least 2 non-flag arguments but found 0.\n" + std::string(harness::kCommandList)},
      {"an empty first argument and a command",
       {"", "normalized-list"},
       1,
       "Expected at least 2 non-flag arguments but found 1.\n",
       "DATE Expected at least 2 non-flag arguments but found 1.\n"},
      {"the usage text", {"", "-h"}, 0, "Usage of brimlet:\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    Spawned s = Spawn(b, c.argv, false);
    EXPECT_EQ(s.status, c.status);
    EXPECT_TRUE(s.err.starts_with(c.err_start)) << s.err;
    EXPECT_FALSE(harness::FileExists(b / ".log"));
    if (c.status == 1) {
      EXPECT_EQ(b.Log(), c.log);
    } else {
      EXPECT_FALSE(harness::FileExists(b.LogPath()));
    }
  }
}

}  // namespace
