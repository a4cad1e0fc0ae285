/*
 * Keeps clean-ups in a fixed table, filled from the front and run from the back; the first
 * registration hooks the run to normal exit.
 */
#include "end_cleanup.h"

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
  // Stored after the slot, so a run that interrupts this does not count an unfilled one.
  registered.store(i + 1);
  return true;
}

void RunEndCleanups() {
  if (ran.exchange(true)) return;
  for (size_t i = registered.load(); i > 0; --i) {
    if (EndCleanup fn = cleanups[i - 1].load()) fn();
  }
}

}  // namespace brimlet
