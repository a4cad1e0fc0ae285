// Synthetic inputs for the benchmarks, built once per size and kept for the
// whole run so that every benchmark of a corpus reads the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace bench {

// Sizes of one run; the quick run (BRIMLET_BENCH_QUICK=1) shrinks them so a
// CI pass over every benchmark takes seconds.
struct Sizes {
  size_t small;   // the "1 MB" inputs
  size_t large;   // the "64 MB" inputs
  size_t replay;  // the replay file
  size_t replaySmall;
};
Sizes RunSizes();

// "1MB", "64MB", "256KB": the size as it appears in benchmark names.
std::string SizeLabel(size_t bytes);

// A small deterministic generator, so every run sees the same text.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

// Output of `apt-cache show` for many names: record paragraphs with long
// multi-line descriptions, stray notice lines, and a last paragraph with a
// purely-virtual notice for kVirtualName.
std::string AptShowOutput(size_t bytes);
inline constexpr const char* kVirtualName = "bench-virtual";

// One paragraph of `lines` distinct "Unable to locate package" notices.
std::string AptProblemParagraph(size_t lines);

// Record lines without a blank line between them: one paragraph of `bytes`.
std::string AptOneParagraph(size_t bytes);

// Printable ASCII lines like apt's text: only the line feeds need escapes.
std::string PlainText(size_t bytes);

// Text where an escape or a multi-byte character comes every few bytes:
// quotes, backslashes, control bytes, <>&, UTF-8 of 2-4 bytes, U+2028 and
// bytes that begin no valid sequence.
std::string EscapeText(size_t bytes);

// A log holding many debug records (each line below the replay reader's
// 64 KiB bound) with ordinary log entries between them.
std::string ReplayLog(size_t bytes);

// Lines with white space at both ends, ASCII and Unicode, as trimming meets it.
std::string PaddedLines(size_t bytes);

// A corpus by name, generated on first use and kept.
const std::string& Corpus(const std::string& name, const std::function<std::string()>& make);

}  // namespace bench
