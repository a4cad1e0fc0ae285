// Clean-ups that must run at every end of the program, the abnormal ones
// included (out of memory, a fatal report, a signal passed on): ending the
// children it started, removing what it made in temporary directories.
#pragma once

#include <cstddef>

namespace brimlet {

// A clean-up runs where almost nothing is allowed: it may only use
// async-signal-safe calls and memory prepared beforehand.
using EndCleanup = void (*)();

inline constexpr size_t kMaxEndCleanups = 8;

// Registers fn to run at the program's end, after the ones registered later;
// false when kMaxEndCleanups are registered already.
bool AddEndCleanup(EndCleanup fn);

// Runs every registered clean-up once; later calls run none again. Called by
// the exit handler, by the out-of-memory report and by the handler of a
// second signal that ends the program (signals.h); safe in each. From the
// first call on every signal that can be blocked is, so that none ends the
// program half-way through its clean-ups.
void RunEndCleanups();

}  // namespace brimlet
