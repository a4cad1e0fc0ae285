// The diff that -check shows, over a rewrite of the text that makes it: the
// input's bytes up to the first NUL say what becomes of each line, the rest
// is the text. A line is kept, changed (only one that no other line
// equals), or kept with new lines after it (one that ends in a newline);
// the new lines are like no line of the text, and the last newline may go. Whatever the text: the diff,
// applied to the text as a patch, gives the rewritten text; each hunk holds
// a change and at most three lines of context at either end; hunks lie more
// than six lines apart; and exactly the changed lines are removed and the
// changed and new ones added.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "check.h"
#include "unified_diff.h"

namespace {

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// The decimal number at the front of s, which it leaves after it.
size_t number(std::string_view& s) {
  size_t n = 0, digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') n = n * 10 + (s[digits++] - '0');
  FUZZ_REQUIRE(digits > 0, "a range begins with a number");
  s.remove_prefix(digits);
  return n;
}

// "START[,COUNT]" at the front of s.
void range(std::string_view& s, size_t& start, size_t& count) {
  start = number(s);
  count = 1;
  if (s.starts_with(',')) {
    s.remove_prefix(1);
    count = number(s);
  }
}

struct Counted {
  size_t removed = 0, added = 0;
};

// The diff applied to before, checked hunk by hunk as it goes.
std::string apply(std::string_view before, std::string_view diff, Counted& counted) {
  const std::vector<std::string_view> old = linesOf(before);
  std::vector<std::string_view> lines = linesOf(diff);
  FUZZ_REQUIRE(lines.size() >= 2 && lines[0] == "--- f\n" && lines[1] == "+++ f\n", "the diff is headed by the name");
  std::string out;
  size_t next = 0;  // old lines copied so far
  bool first = true;
  size_t between = 0;  // unchanged lines since the last change
  for (size_t k = 2; k < lines.size();) {
    std::string_view head = lines[k++];
    FUZZ_REQUIRE(head.starts_with("@@ -") && head.ends_with(" @@\n"), "a hunk header");
    head = head.substr(4, head.size() - 8);
    size_t oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
    range(head, oldStart, oldCount);
    FUZZ_REQUIRE(head.starts_with(" +"), "the new range follows the old");
    head.remove_prefix(2);
    range(head, newStart, newCount);
    FUZZ_REQUIRE(head.empty(), "nothing after the ranges");
    // An empty range names the line before it.
    const size_t from = oldCount == 0 ? oldStart : oldStart - 1;
    FUZZ_REQUIRE(from >= next && from <= old.size(), "hunks in order, inside the text");
    FUZZ_REQUIRE(first || from > next, "hunks apart");
    between += from - next;
    for (; next < from; ++next) out += old[next];
    size_t seenOld = 0, seenNew = 0, leading = 0, trailing = 0;
    bool changed = false;
    while (k < lines.size() && !lines[k].starts_with("@@")) {
      const std::string_view line = lines[k++];
      const char kind = line[0];
      std::string text(line.substr(1));
      if (k < lines.size() && lines[k] == "\\ No newline at end of file\n") {
        FUZZ_REQUIRE(text.ends_with('\n'), "the mark follows a whole line");
        text.pop_back();
        ++k;
      }
      FUZZ_REQUIRE(kind == ' ' || kind == '-' || kind == '+', "a line of a hunk");
      if (kind != '+') {
        FUZZ_REQUIRE(next < old.size() && old[next] == text, "the old lines are the text's");
        ++next, ++seenOld;
      }
      if (kind != '-') out += text, ++seenNew;
      if (kind == ' ') {
        ++(changed ? trailing : leading);
        ++between;
      } else {
        FUZZ_REQUIRE(first || changed || between > 6, "changes in two hunks more than six lines apart");
        changed = true, trailing = 0, between = 0;
        ++(kind == '-' ? counted.removed : counted.added);
      }
    }
    FUZZ_REQUIRE(seenOld == oldCount && seenNew == newCount, "the header counts the hunk's lines");
    FUZZ_REQUIRE(changed && leading <= 3 && trailing <= 3, "a change in at most three lines of context");
    first = false;
  }
  for (; next < old.size(); ++next) out += old[next];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view controls = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  std::string before;
  for (char c : nul == std::string_view::npos ? input : input.substr(nul + 1))
    if (c != '\x01') before += c;  // new lines begin with it
  const std::vector<std::string_view> lines = linesOf(before);
  std::unordered_map<std::string_view, size_t> seen;
  for (std::string_view line : lines) ++seen[line];

  // The rewrite, each line with whether it is one of the text's, unchanged.
  std::vector<std::pair<std::string, bool>> after;
  for (size_t k = 0; k < lines.size(); ++k) {
    const auto c = controls.empty() ? 0u : static_cast<uint8_t>(controls[k % controls.size()]);
    const std::string fresh = "\x01" + std::to_string(k) + "-";
    if (c % 4 == 2 && seen[lines[k]] == 1) {
      after.emplace_back(fresh + "changed\n", false);
      continue;
    }
    after.emplace_back(lines[k], true);
    if (c % 4 == 3 && lines[k].ends_with('\n')) {
      for (size_t n = 0; n <= c / 4 % 3; ++n) after.emplace_back(fresh + std::to_string(n) + "\n", false);
    }
  }
  if (!controls.empty() && (static_cast<uint8_t>(controls[0]) & 0x80) && !after.empty() &&
      after.back().first.ends_with('\n')) {
    // A last line that was only its newline is gone.
    if (after.back().first.size() == 1)
      after.pop_back();
    else
      after.back() = {after.back().first.substr(0, after.back().first.size() - 1), false};
  }
  std::string rewritten;
  size_t kept = 0;
  for (const auto& [line, same] : after) rewritten += line, kept += same;

  FUZZ_REQUIRE(brimlet::UnifiedDiff("f", before, before).empty(), "no diff between equal texts");
  const std::string diff = brimlet::UnifiedDiff("f", before, rewritten);
  if (before == rewritten) {
    FUZZ_REQUIRE(diff.empty(), "no diff between equal texts");
    return 0;
  }
  Counted counted;
  FUZZ_REQUIRE(apply(before, diff, counted) == rewritten, "the diff applied to the text gives the rewrite");
  FUZZ_REQUIRE(counted.removed == lines.size() - kept, "exactly the lines not kept are removed");
  FUZZ_REQUIRE(counted.added == after.size() - kept, "exactly the lines not kept are added");
  return 0;
}
