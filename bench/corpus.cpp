/*
 * Builds the synthetic texts the benchmarks read: apt-like records and notices, plain and
 * escape-heavy text, padded lines and replay logs. Each function that needs random text starts its
 * own Rng from a fixed nonzero seed, so repeated runs of one build get the same bytes, and adding
 * or moving a draw changes the text after it. Corpus keeps the finished strings by name and hands
 * out references to them.
 */
#include "corpus.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "json_write_internal.h"
#include "log.h"

namespace bench {

namespace {

constexpr size_t kMB = size_t{1} << 20;

constexpr std::string_view kWords[] = {
    "library", "runtime", "support", "the",     "for",      "files",  "package", "contains",
    "shared",  "GNU",     "utility", "system",  "data",     "module", "tools",   "development",
    "headers", "with",    "and",     "network", "protocol", "server", "client",  "documentation",
};

// Adds whole words until at least bytes are added, then turns the last space into a full stop. For
// 10 bytes, "library " and "the " give "library the.", 12 in all. bytes must be above zero, or the
// full stop would overwrite text that was there before.
void appendWords(std::string& out, Rng& rng, size_t bytes) {
  const size_t end = out.size() + bytes;
  while (out.size() < end) {
    out += kWords[rng.Below(std::size(kWords))];
    out.push_back(' ');
  }
  out.back() = '.';
}

// snprintf returns the length of the full text even when it cuts it, so one formatted piece must
// stay below 512 characters for append to stay within buf.
void appendf(std::string& out, const char* fmt, auto... a) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, a...);
  out.append(buf, static_cast<size_t>(n));
}

// One record paragraph as `apt-cache show` prints it.
void appendRecord(std::string& out, Rng& rng, size_t index) {
  appendf(out, "Package: bench-pkg-%06zu\n", index);
  // Three neighbouring indexes share a source: 3, 4 and 5 all give bench-src-00001.
  appendf(out, "Source: bench-src-%05zu\n", index / 3);
  appendf(out, "Version: %zu:%zu.%zu.%zu-%zu+deb12u%zu\n", rng.Below(3), rng.Below(20), rng.Below(100), rng.Below(10),
          rng.Below(9) + 1, rng.Below(5));
  appendf(out, "Installed-Size: %zu\n", rng.Below(100000));
  out += "Maintainer: Bench Maintainers <bench-maint@lists.example.org>\n";
  out += "Architecture: amd64\n";
  out += "Depends: ";
  const size_t deps = rng.Below(12) + 1;
  for (size_t d = 0; d < deps; ++d) {
    if (d > 0) out += ", ";
    appendf(out, "libbench%zu (>= %zu.%zu)", rng.Below(5000), rng.Below(9), rng.Below(30));
  }
  out.push_back('\n');
  out += "Description: ";
  appendWords(out, rng, 40);
  out.push_back('\n');
  const size_t lines = rng.Below(40) + 3;
  for (size_t l = 0; l < lines; ++l) {
    if (l % 8 == 7) {
      out += " .\n";
      continue;
    }
    out.push_back(' ');
    appendWords(out, rng, 60 + rng.Below(15));
    out.push_back('\n');
  }
  appendf(out, "Homepage: https://bench.example.org/pkg-%06zu\n", index);
  out += "Section: utils\nPriority: optional\n";
  appendf(out, "Filename: pool/main/b/bench-src-%05zu/bench-pkg-%06zu_1.0_amd64.deb\n", index / 3, index);
  appendf(out, "Size: %zu\n", rng.Below(10000000));
  out += "SHA256: ";
  for (int i = 0; i < 4; ++i) appendf(out, "%016llx", static_cast<unsigned long long>(rng.Next()));
  out.push_back('\n');
  // apt's notices on standard error land between the records.
  if (rng.Below(10) == 0) out += "N: There is 1 additional record. Please use the '-a' switch to see it\n";
}

}  // namespace

Sizes RunSizes() {
  const char* quick = std::getenv("BRIMLET_BENCH_QUICK");
  // Unset, empty and "0" mean the full run; any other value, even "false", picks the quick one.
  if (quick != nullptr && quick[0] != '\0' && std::string_view(quick) != "0") {
    return {64 << 10, 1 * kMB, 4 * kMB, 1 * kMB};
  }
  return {1 * kMB, 64 * kMB, 256 * kMB, 4 * kMB};
}

std::string SizeLabel(size_t bytes) {
  // Only whole megabytes get MB: 1.5 MB gives "1536KB". Kilobytes round down, so 1024 and 1500
  // both give "1KB", and corpora named by label would then share one text.
  if (bytes >= kMB && bytes % kMB == 0) return std::to_string(bytes / kMB) + "MB";
  return std::to_string(bytes >> 10) + "KB";
}

std::string AptShowOutput(size_t bytes) {
  Rng rng{0x9E3779B97F4A7C15ULL};
  std::string out;
  out.reserve(bytes + 4096);
  const std::string notice = std::string("N: Can't select versions from package '") + kVirtualName +
                             "' as it is purely virtual\nN: No packages found\n";
  // Room is kept for the notice, but the last record is not cut, so the result has at least bytes
  // characters. The blank line after each record makes the notice a paragraph of its own.
  for (size_t i = 0; out.size() + notice.size() < bytes; ++i) {
    appendRecord(out, rng, i);
    out.push_back('\n');
  }
  out += notice;
  return out;
}

std::string AptProblemParagraph(size_t lines) {
  std::string out;
  // The number makes each line distinct, so dropping duplicates never shortens the list of
  // problems.
  for (size_t i = 0; i < lines; ++i) appendf(out, "N: Unable to locate package bench-missing-%07zu\n", i);
  out += "E: No packages found\n";
  return out;
}

std::string AptOneParagraph(size_t bytes) {
  Rng rng{0xD1B54A32D192ED03ULL};
  std::string out;
  out.reserve(bytes + 4096);
  for (size_t i = 0; out.size() < bytes; ++i) appendRecord(out, rng, i);
  return out;
}

std::string PlainText(size_t bytes) {
  Rng rng{0x2545F4914F6CDD1DULL};
  std::string out;
  out.reserve(bytes + 128);
  while (out.size() < bytes) {
    appendWords(out, rng, 50 + rng.Below(30));
    out.push_back('\n');
  }
  // Cuts the overshoot to exactly bytes, so the text may end in the middle of a line.
  out.resize(bytes);
  return out;
}

std::string EscapeText(size_t bytes) {
  static constexpr std::string_view kSpecial[] = {
      "\"",
      "\\",
      "\x01",
      "\x1b",
      "\t",
      "\n",
      "\r",
      "\b",
      "\f",
      "<",
      ">",
      "&",
      "\x7f",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "\xc0\xaf",
  };
  Rng rng{0x94D049BB133111EBULL};
  std::string out;
  out.reserve(bytes + 128);
  while (out.size() < bytes) {
    const size_t plain = rng.Below(8);
    for (size_t i = 0; i < plain; ++i) out.push_back(static_cast<char>('a' + rng.Below(26)));
    out += kSpecial[rng.Below(std::size(kSpecial))];
  }
  // The cut may split a multi-byte character, which only adds one more invalid sequence to those
  // mixed in above.
  out.resize(bytes);
  return out;
}

std::string ReplayLog(size_t bytes) {
  Rng rng{0xBF58476D1CE4E5B9ULL};
  const std::string prefix = "2026/12/21 10:00:00 ";
  std::string out;
  out.reserve(bytes + (64 << 10));
  brimlet::Execution e;
  for (size_t i = 0; out.size() < bytes; ++i) {
    out += brimlet::FormatEntry(prefix, "Skipping invalid line: bench line without a colon\n");
    e.Cmd = "apt-cache --quiet=0 --no-all-versions show bench-pkg-" + std::to_string(i);
    // The same Execution serves each round, so without this the outputs would pile up from record
    // to record.
    e.CombinedOut.clear();
    // Outputs from a few hundred bytes to about 50 KB, all below the
    // reader's line bound once escaped.
    const size_t target = 200 + rng.Below(50000);
    while (e.CombinedOut.size() < target) {
      appendWords(e.CombinedOut, rng, 60);
      e.CombinedOut.push_back('\n');
    }
    out += brimlet::FormatEntry(prefix, brimlet::DebugRecord(e));
  }
  return out;
}

std::string PaddedLines(size_t bytes) {
  static constexpr std::string_view kSpace[] = {" ",        "  ",           "\t",           "\r",
                                                "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\x83", "\xe2\x80\xaf"};
  Rng rng{0x3C79AC492BA7B653ULL};
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    // Draws 0 to 3 pieces for each end, so some lines have nothing to trim on one side or both.
    for (size_t i = rng.Below(4); i > 0; --i) out += kSpace[rng.Below(std::size(kSpace))];
    appendWords(out, rng, 20 + rng.Below(60));
    for (size_t i = rng.Below(4); i > 0; --i) out += kSpace[rng.Below(std::size(kSpace))];
    out.push_back('\n');
  }
  return out;
}

const std::string& Corpus(const std::string& name, const std::function<std::string()>& make) {
  static std::map<std::string, std::unique_ptr<const std::string>> cache;
  // A new name gets an empty slot, which make fills; later calls ignore their make, so a name must
  // tell apart everything its text depends on. The returned reference stays valid as the map
  // grows. Nothing here locks, so calls must not overlap across threads.
  auto& slot = cache[name];
  if (!slot) slot = std::make_unique<const std::string>(make());
  return *slot;
}

}  // namespace bench
