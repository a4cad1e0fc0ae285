// Signals around the children: the dispositions they start with, and the
// signals passed on to them while they run.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace brimlet {

// Called first thing at start: notes which signals the program was started
// with ignored, so that its children get them ignored too, and sets SIGCHLD
// to its default so that children can be waited for.
void InitSignals();

// The signals a child gets at their default: all but those the program was
// started with ignored, and always those the program itself changed.
sigset_t ChildDefaultSignals();

// "hangup", "segmentation fault", ...; "signal N" for one without a name.
std::string SignalDescription(int sig);

// How many children's groups signals can be passed on to at once.
inline constexpr size_t kMaxForwardedGroups = 64;

// Ends the process group that the child pid leads (SIGKILL), so that no
// descendant outlives it and the group's id cannot be given to another
// process, then reaps the child: 0 with its wait status in status, or the
// error number of the wait. The one way every child is ended and reaped;
// only async-signal-safe calls, so that the end clean-ups use it too.
int EndGroupAndReap(pid_t pid, int& status);

// The report of a run that a signal ended: "interrupted by signal: terminated".
std::string InterruptedText(int sig);

// From the start of a run to its line, SIGTERM, SIGINT and SIGHUP (those not
// ignored at start) are caught, so that one that comes while no child runs is
// not lost: the run ends at its next step (no child starts, the line is not
// written) with InterruptedText. While a child runs they are passed on to it
// (SignalForwarding). A second one while no child runs ends the program at
// once by its default action, as it may be blocked in a read or a write,
// after the end clean-ups (end_cleanup.h) that every other end runs too.
void CatchRunSignals();

// Called right before the run writes its line: ends the catching and returns
// the signal received so far, also one that is still pending, or 0. With a
// signal the three stay blocked, so that the report goes out whole; with none
// they are back at their dispositions, and one that comes during the write
// acts as it would have at start.
int EndRunSignals();

// The signal received while the signals are caught, or 0.
int ReceivedSignal();

// While it lives, SIGTERM, SIGINT and SIGHUP are caught (as they are during a
// whole run, CatchRunSignals) and passed on to the children's groups, except
// those that are ignored (as the program was started). Created with those
// signals blocked, so none is lost before the child's group is known;
// Started() unblocks them.
class SignalForwarding {
 public:
  SignalForwarding();
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;
  ~SignalForwarding() { (void)Finish(); }

  // Adds a child's group (at most kMaxForwardedGroups at once) and unblocks.
  void Started(pid_t group);

  // Blocks the signals again, while one more child is started (then
  // Started) or one is reaped (then Ended).
  void Hold();
  // Stops passing signals on to a group whose child is reaped; unblocks.
  void Ended(pid_t group);
  // The signal received so far, or 0.
  int Received() const { return ReceivedSignal(); }

  // Stops forwarding once its children are reaped; returns the signal
  // received meanwhile, or 0, which ReceivedSignal still gives until the
  // signals are caught afresh. The usual dispositions and mask are back
  // afterwards. Only this forwarding's groups leave the slots: another's
  // children stay reachable until they are reaped.
  int Finish();

 private:
  sigset_t oldMask_;
  bool finished_ = false;
  pid_t groups_[kMaxForwardedGroups] = {};  // the groups this one added, 0 in the free places
};

}  // namespace brimlet
