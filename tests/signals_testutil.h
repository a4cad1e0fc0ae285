// What the signal tests share: the program started in a bench with chosen
// dispositions (and, traced, stopped at a stage of its run), and the
// process ids that its fake programs leave behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.h"
#include "harness.h"

namespace sigtest {

using fake::Args;
using fake::Bench;
using harness::Result;

// The program, started in the bench with the given signals ignored (all
// others at their default, none blocked), standard output and error into
// files (or standard error to err_fd, when given) and standard input from
// /dev/null; traced, it stops at its start until SignalAt lets it go on.
class Started {
 public:
  Started(const Bench& b, const Args& args, const std::vector<int>& ignored, bool traced = false, int err_fd = -1)
      : b_(b) {
    const harness::Options opts = b.Options();
    std::string path_env;
    for (const auto& s : opts.setenv) {
      if (s.starts_with("PATH=")) path_env = s.substr(5);
    }
    harness::Command cmd = harness::PrepareCommand(opts.program.empty() ? harness::Binary() : opts.program, opts.argv0,
                                                   args, opts.cwd, path_env);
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
      int e = err_fd >= 0 ? dup(err_fd) : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    if (harness::FileExists(b_ / "stderr")) r.err = harness::ReadFile(b_ / "stderr");
    return r;
  }

 private:
  const Bench& b_;
  pid_t pid_ = -1;
};

// Waits until the fake program has written its process id and a newline
// into NAME in the bench, and returns it.
inline pid_t WaitForPid(const Bench& b, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string text;
  while (!harness::FileExists(b / name) || !(text = harness::ReadFile(b / name)).ends_with("\n")) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no " + name + " written");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<pid_t>(std::stol(text));
}

// Whether a process of that id still exists (a left-over child, say).
inline bool Alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Whether a process that is no longer our child goes away within a moment.
inline bool GoesAway(pid_t pid) {
  for (int i = 0; i < 200 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !Alive(pid);
}

// Writes the process id what into NAME with the shell's builtins only, so
// that no short-lived process of the fake's is about when the id is seen.
inline std::string WritePid(const std::string& what, const std::string& name) {
  return "echo " + what + " > @DIR@/" + name + "\n";
}

// The set of signals (bit N-1 for signal N) on the given line of /proc/PID/status.
inline uint64_t StatusMask(const std::string& status, const std::string& key) {
  size_t at = status.find(key + ":\t");
  if (at == std::string::npos) throw std::runtime_error("no " + key);
  return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}
inline uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

}  // namespace sigtest
