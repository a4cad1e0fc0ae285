#include "end_cleanup.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

namespace brimlet {

namespace {

std::atomic<EndCleanup> cleanups[kMaxEndCleanups];
std::atomic<size_t> registered{0};
std::atomic<bool> ran{false};

void runAtExit() { RunEndCleanups(); }

}  // namespace

bool AddEndCleanup(EndCleanup fn) {
  static const bool hooked = std::atexit(runAtExit) == 0;
  (void)hooked;
  const size_t i = registered.load();
  if (i >= kMaxEndCleanups) return false;
  cleanups[i].store(fn);
  registered.store(i + 1);
  return true;
}

void RunEndCleanups() {
  // The program only ends from here: a signal would find the clean-ups begun
  // and end it before they are done. (In a handler, the mask it returns to
  // lets its own raised signal end the program afterwards.)
  sigset_t all;
  sigfillset(&all);
  (void)sigprocmask(SIG_BLOCK, &all, nullptr);
  if (ran.exchange(true)) return;
  for (size_t i = registered.load(); i > 0; --i) {
    if (EndCleanup fn = cleanups[i - 1].load()) fn();
  }
}

}  // namespace brimlet
