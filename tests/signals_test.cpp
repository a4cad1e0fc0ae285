// Signals from the program's parent: dispositions it was started with, which
// its children must inherit, and signals sent to it while a child runs, which
// must reach the child and end the run with a report and no child left over.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"

namespace {

using fake::Args;
using fake::Bench;
using harness::Result;

const char* const kFooRecord = "printf 'Package: foo\\nVersion: 1.0\\n'";

// The program, started in the bench with the given signals ignored (all
// others at their default, none blocked), standard output and error into
// files and standard input from /dev/null; traced, it stops at its start
// until SignalAt lets it go on.
class Started {
 public:
  Started(const Bench& b, const Args& args, const std::vector<int>& ignored, bool traced = false) : b_(b) {
    const harness::Options opts = b.Options();
    std::string path_env;
    for (const auto& s : opts.setenv) {
      if (s.starts_with("PATH=")) path_env = s.substr(5);
    }
    harness::Command cmd = harness::PrepareCommand(opts.program.empty() ? harness::Binary() : opts.program,
                                                   opts.argv0, args, opts.cwd, path_env);
    std::vector<char*> argv;
    for (auto& a : cmd.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = b / "stdout", err = b / "stderr";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (int sig = 1; sig < 32; ++sig) signal(sig, SIG_DFL);
      for (int sig : ignored) signal(sig, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int in = open("/dev/null", O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0) _exit(126);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      harness::EnterChild(opts);
      if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
      execv(cmd.path.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }

  // Lets the traced program run, one system call at a time, to a stage of
  // its run: once it has set a handler for SIGTERM (reaps < 0), or once it
  // has reaped that many children. There it sends it sig and lets it go, or
  // lets it go and sends sig after a while. False when the program ended
  // before.
  bool SignalAt(int reaps, int sig, std::chrono::milliseconds after = {}) {
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_ || !WIFSTOPPED(st)) return false;  // stopped at its exec
    if (ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) return false;
    int reaped = 0;
    uint64_t nr = 0, arg0 = 0, arg1 = 0;  // of the call being made
    for (int pass = 0;;) {
      if (ptrace(PTRACE_SYSCALL, pid_, nullptr, pass) != 0) return false;
      pass = 0;
      if (waitpid(pid_, &st, 0) != pid_ || !WIFSTOPPED(st)) return false;
      if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
        pass = WSTOPSIG(st);  // a signal of its own (SIGCHLD, say) goes on to it
        continue;
      }
      struct __ptrace_syscall_info info {};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) return false;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        nr = info.entry.nr;
        arg0 = info.entry.args[0];
        arg1 = info.entry.args[1];
        continue;
      }
      if (info.op != PTRACE_SYSCALL_INFO_EXIT || info.exit.is_error) continue;
      const bool caught = nr == SYS_rt_sigaction && arg0 == SIGTERM && arg1 != 0;
      const bool reap = nr == SYS_wait4 && info.exit.rval > 0;
      if (reap) ++reaped;
      if (reaps < 0 ? caught : reap && reaped == reaps) {
        if (after.count() > 0) {
          if (ptrace(PTRACE_DETACH, pid_, nullptr, 0) != 0) return false;
          std::this_thread::sleep_for(after);
          return kill(pid_, sig) == 0;
        }
        if (kill(pid_, sig) != 0) return false;
        return ptrace(PTRACE_DETACH, pid_, nullptr, 0) == 0;
      }
    }
  }

  // Waits for the program's end (at most the limit, then it is killed).
  Result Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the program did not end";
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    Result r;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.out = harness::ReadFile(b_ / "stdout");
    r.err = harness::ReadFile(b_ / "stderr");
    return r;
  }

 private:
  const Bench& b_;
  pid_t pid_ = -1;
};

// Waits until the fake program has written its process id and a newline
// into NAME in the bench, and returns it.
pid_t WaitForPid(const Bench& b, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string text;
  while (!harness::FileExists(b / name) || !(text = harness::ReadFile(b / name)).ends_with("\n")) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no " + name + " written");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<pid_t>(std::stol(text));
}

// Whether a process of that id still exists (a left-over child, say).
bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Whether a process that is no longer our child goes away within a moment.
bool GoesAway(pid_t pid) {
  for (int i = 0; i < 200 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !Alive(pid);
}

// Writes the process id what into NAME with the shell's builtins only, so
// that no short-lived process of the fake's is about when the id is seen.
std::string WritePid(const std::string& what, const std::string& name) {
  return "echo " + what + " > @DIR@/" + name + "\n";
}

// The set of signals (bit N-1 for signal N) on the given line of /proc/PID/status.
uint64_t StatusMask(const std::string& status, const std::string& key) {
  size_t at = status.find(key + ":\t");
  if (at == std::string::npos) throw std::runtime_error("no " + key);
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}
uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

TEST(Signals, StartedWithSigchldIgnoredTheChildIsStillWaitedFor) {
  Bench b;
  b.Program("apt-cache", kFooRecord);
  Started p(b, {"normalized-list", "foo"}, {SIGCHLD});
  Result r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_EQ(r.err, "");
}

// Signals ignored by the parent stay ignored in the children, as across an
// exec; those the program changes for itself are back at their default.
TEST(Signals, ChildrenInheritTheDispositionsTheProgramWasStartedWith) {
  const struct {
    const char* label;
    std::vector<int> ignored;
    uint64_t want;  // the child's ignored set among signals 1 to 31
  } cases[] = {
      {"none ignored", {}, 0},
      {"under nohup", {SIGHUP}, Bit(SIGHUP)},
      {"a background job", {SIGINT, SIGQUIT}, Bit(SIGINT) | Bit(SIGQUIT)},
      {"several, and the program's own", {SIGHUP, SIGUSR1, SIGTERM, SIGPIPE, SIGXFSZ, SIGCHLD},
       Bit(SIGHUP) | Bit(SIGUSR1) | Bit(SIGTERM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    // Read by the shell itself, before it starts anything that changes its mask.
    b.Program("apt-cache",
              std::string("while IFS= read -r l; do echo \"$l\"; done < /proc/$$/status > @DIR@/status\n") +
                  kFooRecord);
    Started p(b, {"normalized-list", "foo"}, c.ignored);
    Result r = p.Wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "foo=1.0\n");
    const std::string status = harness::ReadFile(b / "status");
    EXPECT_EQ(StatusMask(status, "SigIgn") & 0x7fffffffu, c.want);
    EXPECT_EQ(StatusMask(status, "SigBlk"), 0u);
  }
}

// A signal sent to the program alone reaches the child and every process of
// its group; the program waits, reports how the child ended, and ends with 1.
TEST(Signals, ForwardedToTheRunningChild) {
  const struct {
    int sig;
    const char* want;
  } cases[] = {
      {SIGTERM, "signal: terminated"},
      {SIGINT, "signal: interrupt"},
      {SIGHUP, "signal: hangup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Bench b;
    // The fake waits for a grandchild that holds the pipe.
    b.Program("apt-cache", WritePid("$$", "child") + "sh -c '" + WritePid("$$", "grandchild") + "exec sleep 30' | cat\n");
    Started p(b, {"normalized-list", "foo"}, {});
    const pid_t grandchild = WaitForPid(b, "grandchild");
    const pid_t child = WaitForPid(b, "child");
    ASSERT_EQ(kill(p.pid(), c.sig), 0);
    const auto start = std::chrono::steady_clock::now();
    Result r = p.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(b.Log(), std::string("DATE ") + c.want + "\n");
    EXPECT_FALSE(Alive(child));
    EXPECT_TRUE(GoesAway(grandchild)) << "a descendant outlived the program";
  }
}

// A child that survives the signal passed on still ends the run: the output
// of an interrupted run is not trusted.
TEST(Signals, ChildThatEndsCleanlyAfterTheSignalStillFailsTheRun) {
  Bench b;
  b.Program("apt-cache", std::string("record() { ") + kFooRecord + "; exit 0; }\ntrap record TERM\n" +
                             WritePid("$$", "child") + "while :; do sleep 0.1; done\n");
  Started p(b, {"-debug", "normalized-list", "foo"}, {});
  WaitForPid(b, "child");
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  Result r = p.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "interrupted by signal: terminated");
  EXPECT_EQ(b.Log(), "DATE Debug log created at " + b.LogPath() + "\nDATE interrupted by signal: terminated\n");
}

// With several virtual names their resolvers run side by side: a signal
// reaches each running resolver's group, and none outlives the run.
TEST(Signals, ForwardedToEveryResolverRunningSideBySide) {
  Bench b;
  std::string notices;
  for (int i = 0; i < 3; ++i)
    notices += "echo \"N: Can't select versions from package 'virt" + std::to_string(i) + "' as it is purely virtual\"\n";
  b.Program("apt-cache", notices);
  // Each resolver notes its own and its grandchild's process ids, and the
  // signal when it comes; the first takes a moment to end after it.
  b.Program("bash", "set -- $2\nexport N=$3\n"
                    "trap 'echo > @DIR@/term-$N; [ $N = virt0 ] && sleep 0.5; exit 1' TERM\n" +
                        WritePid("$$", "child-$N") + "sh -c '" + WritePid("$$", "grandchild-$N") +
                        "exec sleep 30' | cat &\nwait\n");
  Started p(b, {"normalized-list", "virt0", "virt1", "virt2"}, {});
  const long processors = harness::UsableProcessors();
  const int running = processors >= 3 ? 3 : static_cast<int>(processors);
  std::vector<pid_t> pids;
  for (int i = 0; i < running; ++i) {
    pids.push_back(WaitForPid(b, "child-virt" + std::to_string(i)));
    pids.push_back(WaitForPid(b, "grandchild-virt" + std::to_string(i)));
  }
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  Result r = p.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "interrupted by signal: terminated");
  for (pid_t pid : pids) EXPECT_TRUE(GoesAway(pid)) << pid << " outlived the program";
  for (int i = 0; i < running; ++i) {
    EXPECT_TRUE(harness::FileExists(b / ("term-virt" + std::to_string(i)))) << "virt" << i << " got no signal";
  }
}

// A signal is never lost: whenever it comes before the line is written,
// before any child, between children, while the resolvers run side by side
// or after the last one, the run ends with the report and status 1.
TEST(Signals, ASignalBeforeTheLineEndsTheRunAtEveryStage) {
  if (harness::UnderWrapper()) GTEST_SKIP() << "the wrapper, not the program, would be traced";
  const std::string interrupted = "interrupted by signal: terminated";
  const Args two = {"normalized-list", "virt-a", "virt-b"};
  const Args one = {"normalized-list", "virt-b"};
  const struct {
    const char* label;
    Args args;
    int reaps;  // the stage: after so many children reaped, or before any (-1)
    int after_ms;  // and then at once, or this much later
    std::vector<std::string> want_err;
    bool providers_shown;  // the last command ran
  } cases[] = {
      {"before the first child", two, -1, 0, {interrupted}, false},
      {"after the names' show", two, 1, 0, {interrupted}, false},
      // The second resolver, slower, still runs: it ends by the signal
      // passed on, unless it ended just before.
      {"while the resolvers run side by side", two, 2, 0, {interrupted, "signal: terminated"}, false},
      {"as the last resolver side by side is reaped", two, 3, 0, {interrupted}, false},
      // Its 100 MB output is being taken over, with no child running.
      {"after the last resolver side by side", two, 3, 5, {interrupted}, false},
      {"as the last child is reaped", two, 4, 0, {interrupted}, true},
      // The 100 MB of the providers' show are being read.
      {"after the last child, before the line", two, 4, 5, {interrupted}, true},
      {"after the one resolver", one, 2, 5, {interrupted}, false},
      {"after the last child, no resolvers side by side", one, 3, 5, {interrupted}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bench b;
    b.Program("apt-cache", R"sh(shift 3
: > @DIR@/ran
case "$1" in
virt-*) for n; do echo "N: Can't select versions from package '$n' as it is purely virtual"; done ;;
*) : > @DIR@/providers-shown; for n; do printf 'Package: %s\nVersion: 1.0\n\n' "$n"; done
   printf 'Description: '; head -c 100000000 /dev/zero | tr '\0' x ;;
esac)sh");
    // The last resolver is the slower, and its answer is followed by 100 MB.
    b.Program("bash", R"sh(set -- $2
printf 'prov-%s 1.0 (= )' "${3#virt-}"
[ $3 = virt-a ] || { sleep 0.3; head -c 100000000 /dev/zero | tr '\0' y; })sh");
    Started p(b, c.args, {}, true);
    ASSERT_TRUE(p.SignalAt(c.reaps, SIGTERM, std::chrono::milliseconds(c.after_ms))) << "the run ended before";
    Result r = p.Wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(std::find(c.want_err.begin(), c.want_err.end(), r.err), c.want_err.end()) << r.err;
    EXPECT_TRUE(b.Log().ends_with("DATE " + r.err + "\n")) << b.Log();
    EXPECT_EQ(harness::FileExists(b / "providers-shown"), c.providers_shown);
    EXPECT_EQ(harness::FileExists(b / "ran"), c.reaps >= 0) << "no command starts after the signal";
  }
}

// Whether the process catches sig (its SigCgt line in /proc).
bool Catches(pid_t pid, int sig) {
  const std::string status = harness::ReadFile("/proc/" + std::to_string(pid) + "/status");
  return status.find("SigCgt:\t") != std::string::npos && (StatusMask(status, "SigCgt") & Bit(sig)) != 0;
}

// A run blocked where no step comes (a replay file that never ends) keeps
// the first signal for a step that never comes; the second ends it at once.
TEST(Signals, ASecondSignalEndsARunThatCannotReachItsReport) {
  Bench b;
  const std::string fifo = b / "replay.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // holds it open, writes nothing
  ASSERT_GE(writer, 0);
  Started p(b, {"-replayfile", fifo, "normalized-list", "foo"}, {});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Catches(p.pid(), SIGTERM) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  Result r = p.Wait();
  close(writer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "");
}

// Started with SIGTERM ignored, the program and its child both ignore it.
TEST(Signals, IgnoredAtStartStaysIgnored) {
  Bench b;
  b.Program("apt-cache", WritePid("$$", "child") + "sleep 0.5\n" + kFooRecord);
  Started p(b, {"normalized-list", "foo"}, {SIGTERM});
  WaitForPid(b, "child");
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  Result r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "foo=1.0\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
