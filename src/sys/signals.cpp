#include "signals.h"

#include "end_cleanup.h"

#include <sys/wait.h>

#include <cerrno>
#include <iterator>

namespace brimlet {

namespace {

const char* const kSignalDescriptions[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// The signals that the program was started with ignored (InitSignals).
sigset_t startedIgnored;
bool startedIgnoredKnown = false;

// The running children's process groups, 0 in the free slots; and the
// last forwarded signal received while caught, 0 when none.
volatile sig_atomic_t childGroups[kMaxForwardedGroups] = {};
volatile sig_atomic_t receivedSignal = 0;

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t kForwardedCount = std::size(kForwarded);

// How many catchers (the run's, a forwarding's) hold the handler, and the
// dispositions it replaced.
int catchers = 0;
struct sigaction replaced[kForwardedCount] = {};
bool installed[kForwardedCount] = {};

void forwardSignal(int sig) {
  const int saved = errno;
  bool passedOn = false;
  for (const volatile sig_atomic_t& slot : childGroups) {
    const pid_t group = slot;
    if (group > 0) passedOn = kill(-group, sig) == 0 || passedOn;
  }
  // A second signal with no child to pass it on to: the run may be blocked
  // where it cannot reach its next step (a read or a write that waits), so
  // it ends at once, as the signal ends any program. The end clean-ups run
  // first, as at every other end (they are made for a handler): no child is
  // left, nor what the run made in a temporary directory.
  if (!passedOn && receivedSignal != 0) {
    RunEndCleanups();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)sigaction(sig, &dfl, nullptr);
    (void)raise(sig);  // taken once the handler returns
  }
  receivedSignal = sig;
  errno = saved;
}

// Sets the first slot that holds from to to; the signals are blocked.
void replaceGroup(pid_t from, pid_t to) {
  for (volatile sig_atomic_t& slot : childGroups) {
    if (slot == from) {
      slot = to;
      return;
    }
  }
}

sigset_t forwardedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kForwarded) sigaddset(&set, sig);
  return set;
}

// At every end of the program, the out-of-memory report's included: kills
// the groups of the children still running and reaps the children, with
// async-signal-safe calls only.
void endChildren() {
  for (volatile sig_atomic_t& slot : childGroups) {
    const pid_t child = slot;  // a group's leader
    if (child <= 0) continue;
    int status = 0;
    (void)EndGroupAndReap(child, status);
    slot = 0;
  }
}

// Installs the handler for the first catcher; a fresh catch forgets an
// earlier signal. The signals are blocked.
void catchForwarded() {
  static const bool ending = AddEndCleanup(endChildren);
  (void)ending;
  if (catchers++ > 0) return;
  receivedSignal = 0;
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sigfillset(&sa.sa_mask);
  for (size_t i = 0; i < kForwardedCount; ++i) {
    struct sigaction current {};
    installed[i] = sigaction(kForwarded[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
                   sigaction(kForwarded[i], &sa, &replaced[i]) == 0;
  }
}

// Puts the replaced dispositions back when the last catcher goes. The
// signals are blocked.
void releaseForwarded() {
  if (catchers == 0 || --catchers > 0) return;
  for (size_t i = 0; i < kForwardedCount; ++i) {
    if (installed[i]) sigaction(kForwarded[i], &replaced[i], nullptr);
    installed[i] = false;
  }
}

// The mask the run was started with, saved by CatchRunSignals.
sigset_t runMask;

}  // namespace

int EndGroupAndReap(pid_t pid, int& status) {
  (void)kill(-pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void InitSignals() {
  sigemptyset(&startedIgnored);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    // The C library's own signals cannot be asked about; they are skipped.
    if (sigaction(sig, nullptr, &sa) == 0 && (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN)
      sigaddset(&startedIgnored, sig);
  }
  startedIgnoredKnown = true;
  // Ignored, it would make the kernel reap the children before the wait.
  (void)signal(SIGCHLD, SIG_DFL);
}

sigset_t ChildDefaultSignals() {
  sigset_t set;
  sigfillset(&set);
  if (startedIgnoredKnown) {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&startedIgnored, sig) == 1) sigdelset(&set, sig);
    }
  }
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  sigaddset(&set, SIGCHLD);
  return set;
}

std::string SignalDescription(int sig) {
  constexpr int kCount = sizeof kSignalDescriptions / sizeof kSignalDescriptions[0];
  if (sig > 0 && sig < kCount) return kSignalDescriptions[sig];
  return "signal " + std::to_string(sig);
}

std::string InterruptedText(int sig) { return "interrupted by signal: " + SignalDescription(sig); }

int ReceivedSignal() { return receivedSignal; }

void CatchRunSignals() {
  const sigset_t set = forwardedSet();
  sigprocmask(SIG_BLOCK, &set, &runMask);
  catchForwarded();
  sigprocmask(SIG_SETMASK, &runMask, nullptr);
}

int EndRunSignals() {
  const sigset_t set = forwardedSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  releaseForwarded();
  int sig = receivedSignal;
  // One that came after the block waits, at its default again: it counts too,
  // unless the program was started with it blocked.
  sigset_t pending;
  if (sig == 0 && sigpending(&pending) == 0) {
    for (int s : kForwarded) {
      if (sigismember(&pending, s) == 1 && sigismember(&runMask, s) != 1) sig = s;
    }
  }
  if (sig == 0) sigprocmask(SIG_SETMASK, &runMask, nullptr);
  return sig;
}

SignalForwarding::SignalForwarding() {
  const sigset_t set = forwardedSet();
  sigprocmask(SIG_BLOCK, &set, &oldMask_);
  catchForwarded();
}

void SignalForwarding::Started(pid_t group) {
  replaceGroup(0, group);
  for (pid_t& own : groups_) {
    if (own == 0) {
      own = group;
      break;
    }
  }
  sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

void SignalForwarding::Hold() {
  const sigset_t set = forwardedSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void SignalForwarding::Ended(pid_t group) {
  Hold();
  if (group > 0) {
    replaceGroup(group, 0);
    for (pid_t& own : groups_) {
      if (own == group) own = 0;
    }
  }
  sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

int SignalForwarding::Finish() {
  if (finished_) return 0;
  finished_ = true;
  Hold();
  for (pid_t& own : groups_) {
    if (own > 0) replaceGroup(own, 0);
    own = 0;
  }
  releaseForwarded();
  const int sig = receivedSignal;
  sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  return sig;
}

}  // namespace brimlet
