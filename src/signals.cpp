/*
 * Passes signals on to the children's process groups, and builds a signal set from what
 * InitSignals found ignored. SignalForwarding blocks the signals while a child is started; Started
 * stores its group and unblocks them, Ended frees the slot, and Finish puts the old handlers back
 * and returns the last signal received. The handler shares childGroups and receivedSignal with
 * these methods, which change them while the signals are blocked.
 */
#include "signals.h"

#include <cerrno>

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
// last forwarded signal received during a run, 0 when none.
volatile sig_atomic_t childGroups[kMaxForwardedGroups] = {};
volatile sig_atomic_t receivedSignal = 0;

// A negative number makes kill address a whole group; free slots are skipped, as kill with 0 would
// signal the program's own group. errno is restored for the code that was interrupted.
void forwardSignal(int sig) {
  const int saved = errno;
  receivedSignal = sig;
  for (const volatile sig_atomic_t& slot : childGroups) {
    const pid_t group = slot;
    if (group > 0) (void)kill(-group, sig);
  }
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

}  // namespace

// Records what is ignored at this moment, so it must run before code that changes signal handling.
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
  // Added after the loop, so they are in the set even when the program was started with them
  // ignored.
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

SignalForwarding::SignalForwarding() {
  sigemptyset(&set_);
  for (int sig : kForwarded) sigaddset(&set_, sig);
  sigprocmask(SIG_BLOCK, &set_, &oldMask_);
  receivedSignal = 0;
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sigfillset(&sa.sa_mask);
  for (size_t i = 0; i < kCount; ++i) {
    struct sigaction current {};
    // An ignored signal stays ignored, and installed_ is then false, which keeps Finish from
    // restoring an old_ entry that was not filled.
    installed_[i] = sigaction(kForwarded[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
                    sigaction(kForwarded[i], &sa, &old_[i]) == 0;
  }
}

void SignalForwarding::Started(pid_t group) {
  // Stored before the mask is restored: a signal that came during the start is delivered then and
  // finds the new group.
  replaceGroup(0, group);
  sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

// Needed before another child is started, since Started has unblocked the signals.
void SignalForwarding::Hold() { sigprocmask(SIG_BLOCK, &set_, nullptr); }

void SignalForwarding::Ended(pid_t group) {
  sigprocmask(SIG_BLOCK, &set_, nullptr);
  if (group > 0) replaceGroup(group, 0);
  sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
}

int SignalForwarding::Received() const { return receivedSignal; }

int SignalForwarding::Finish() {
  if (finished_) return 0;
  finished_ = true;
  // A signal that arrives from here on stays pending until the mask is restored, then meets the
  // old handler and is not in the returned number.
  sigprocmask(SIG_BLOCK, &set_, nullptr);
  for (volatile sig_atomic_t& slot : childGroups) slot = 0;
  for (size_t i = 0; i < kCount; ++i) {
    if (installed_[i]) sigaction(kForwarded[i], &old_[i], nullptr);
  }
  const int sig = receivedSignal;
  receivedSignal = 0;
  sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  return sig;
}

}  // namespace brimlet
