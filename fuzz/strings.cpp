// Trimming and splitting. The first input byte picks the most fields, the
// second the delimiter, the rest is the text. Every result views into the
// text; trimming is idempotent and leaves no Unicode white space at either
// end while removing only white space; fields and lines are those of a
// plain left-to-right cut.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "text.h"
#include "utf8_model.h"

namespace {

bool Within(std::string_view part, std::string_view whole) {
  if (part.empty()) return part.data() >= whole.data() && part.data() <= whole.data() + whole.size();
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || a.data() == b.data());
}

void CheckTrim(std::string_view s) {
  const std::string_view t = brimlet::Trim(s);
  FUZZ_REQUIRE(Within(t, s), "the trimmed text views into the text");
  FUZZ_REQUIRE(Same(brimlet::Trim(t), t), "trimming is idempotent");
  FUZZ_REQUIRE(!fuzzmodel::StartsWithSpace(t), "no white space at the start");
  FUZZ_REQUIRE(!fuzzmodel::EndsWithSpace(t), "no white space at the end");
  const size_t head = t.empty() ? s.size() : static_cast<size_t>(t.data() - s.data());
  FUZZ_REQUIRE(fuzzmodel::AllSpace(s.substr(0, head)), "only white space removed at the start");
  FUZZ_REQUIRE(fuzzmodel::AllSpace(s.substr(head + t.size())), "only white space removed at the end");
}

// Fields before trimming: at most numWords (taken as 1 when below), cut at
// the leftmost non-overlapping delimiters; an empty delimiter never cuts.
std::vector<std::string_view> Fields(std::string_view line, std::string_view delim, int numWords) {
  std::vector<std::string_view> out;
  const size_t most = numWords < 1 ? 1 : static_cast<size_t>(numWords);
  size_t pos = 0;
  while (out.size() + 1 < most && !delim.empty()) {
    const size_t at = line.find(delim, pos);
    if (at == std::string_view::npos) break;
    out.push_back(line.substr(pos, at - pos));
    pos = at + delim.size();
  }
  out.push_back(line.substr(pos));
  return out;
}

// SplitFields with room for numWords fields (at least one; a line of n bytes
// has at most n + 1), checked against the plain cut.
void CheckSplitFields(std::string_view line, std::string_view delim, int numWords) {
  std::vector<std::string_view> got(
      std::min(numWords < 1 ? size_t{1} : static_cast<size_t>(numWords), line.size() + 1));
  got.resize(brimlet::SplitFields(line, delim, got));
  const std::vector<std::string_view> want = Fields(line, delim, numWords);
  FUZZ_REQUIRE(got.size() == want.size(), "the number of fields");
  for (size_t i = 0; i < want.size(); ++i) {
    FUZZ_REQUIRE(Within(got[i], line), "a field views into the line");
    FUZZ_REQUIRE(Same(got[i], brimlet::Trim(want[i])), "a field is the trimmed cut");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int numWords = data[0] % 7 - 1;  // -1 to 5
  static constexpr std::string_view kDelims[] = {":", "'", " ", "", "\n", "::", "\xC2\xA0", "ab"};
  const std::string_view delim = kDelims[data[1] % 8];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  CheckTrim(text);
  CheckSplitFields(text, delim, numWords);

  // Lines: cut at "\n" only, trimmed, the empty ones left out.
  std::vector<std::string_view> want;
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    const std::string_view piece = brimlet::Trim(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    CheckTrim(piece);
    if (!piece.empty()) want.push_back(piece);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::vector<std::string_view> lines;
  brimlet::ForEachTrimmedLine(text, [&](std::string_view line) { lines.push_back(line); });
  FUZZ_REQUIRE(lines.size() == want.size(), "one line for each non-blank line");
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_REQUIRE(Same(lines[i], want[i]), "a line is the trimmed line");
    CheckSplitFields(lines[i], delim, numWords);
  }
  return 0;
}
