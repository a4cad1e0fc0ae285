#include "unified_diff.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format.h"

namespace brimlet {

namespace {

constexpr size_t kContext = 3;

// The lines of a text, each with its newline when it has one.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

struct Edit {
  char kind;  // ' ', '-' or '+'
  std::string_view line;
};

// The lines of a and b as numbers, equal lines equal numbers, and for each
// line of b where the next line equal to it stands: the look-ups of the
// walk, in memory linear in the lines.
class LineIndex {
 public:
  LineIndex(std::span<const std::string_view> a, std::span<const std::string_view> b) {
    std::unordered_map<std::string_view, uint32_t> kinds;
    kinds.reserve(a.size() + b.size());
    auto number = [&](std::span<const std::string_view> lines, std::vector<uint32_t>& out) {
      out.reserve(lines.size());
      for (std::string_view line : lines)
        out.push_back(kinds.emplace(line, static_cast<uint32_t>(kinds.size())).first->second);
    };
    number(a, a_);
    number(b, b_);
    const auto end = static_cast<uint32_t>(b_.size());
    next_.assign(b_.size(), end);
    cursors_.assign(kinds.size(), end);
    for (size_t j = b_.size(); j-- > 0;) {
      next_[j] = cursors_[b_[j]];
      cursors_[b_[j]] = static_cast<uint32_t>(j);
    }
  }

  bool Equal(size_t i, size_t j) const { return a_[i] == b_[j]; }

  // The first line at or after j in b equal to line i of a, or b's size.
  // The walk asks with j never decreasing, so each answer costs O(1)
  // amortized: a kind's cursor only moves forward.
  size_t NextInB(size_t i, size_t j) {
    uint32_t& c = cursors_[a_[i]];
    while (c < j) c = next_[c];
    return c;
  }

 private:
  std::vector<uint32_t> a_, b_;
  std::vector<uint32_t> next_;     // per line of b: the next equal to it, or the size
  std::vector<uint32_t> cursors_;  // per kind: the last answer
};

// The edits between the lines of a and b. A rewrite changes lines in place,
// adds lines after some, and moves none, so the lines both texts keep come
// in the same order in each, and the changed and added ones are unlike the
// kept ones. Equal lines are kept as they come. From a line that differs,
// the change ends at the nearest pair of equal lines (the fewest lines
// passed in both together; of those, the most old ones), or at the end of
// both: its old lines are removed and then its new ones added, as the
// longest common subsequence has them. For each line i + p of a the nearest
// equal line of b is the first at or after j, and the search stops once p
// alone passes the best sum, so a change costs one look-up per line it
// covers and the walk is linear in the lines.
std::vector<Edit> walk(std::span<const std::string_view> a, std::span<const std::string_view> b,
                       std::vector<Edit> out) {
  LineIndex index(a, b);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (index.Equal(i, j)) {
      out.push_back({' ', a[i]});
      ++i, ++j;
      continue;
    }
    size_t skipA = a.size() - i, skipB = b.size() - j;  // none found: the rest is the change
    for (size_t p = 0; i + p < a.size() && p <= skipA + skipB; ++p) {
      const size_t q = index.NextInB(i + p, j) - j;
      if (j + q < b.size() && p + q <= skipA + skipB) skipA = p, skipB = q;
    }
    for (size_t k = 0; k < skipA; ++k) out.push_back({'-', a[i + k]});
    for (size_t k = 0; k < skipB; ++k) out.push_back({'+', b[j + k]});
    i += skipA, j += skipB;
  }
  for (; i < a.size(); ++i) out.push_back({'-', a[i]});
  for (; j < b.size(); ++j) out.push_back({'+', b[j]});
  return out;
}

// The edits from a to b: their common start and end, and the walk between.
std::vector<Edit> edits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  // Lines after the common start that both still have.
  const size_t room = std::min(a.size(), b.size()) - pre;
  size_t post = 0;
  while (post < room && a[a.size() - 1 - post] == b[b.size() - 1 - post]) ++post;
  std::vector<Edit> out;
  out.reserve(a.size() + b.size() - pre - post);
  for (size_t k = 0; k < pre; ++k) out.push_back({' ', a[k]});
  out = walk(std::span(a).subspan(pre, a.size() - pre - post), std::span(b).subspan(pre, b.size() - pre - post),
             std::move(out));
  for (size_t k = a.size() - post; k < a.size(); ++k) out.push_back({' ', a[k]});
  return out;
}

std::string range(size_t start, size_t count) {
  // diff -u names an empty range by the line before it.
  if (count == 0) return Sprintf("%d,0", start == 0 ? 0 : start - 1);
  if (count == 1) return Sprintf("%d", start);
  return Sprintf("%d,%d", start, count);
}

}  // namespace

std::string UnifiedDiff(std::string_view name, std::string_view before, std::string_view after) {
  if (before == after) return "";
  const std::vector<Edit> all = edits(splitLines(before), splitLines(after));
  std::string out = Sprintf("--- %s\n+++ %s\n", name, name);
  size_t k = 0;
  size_t oldLine = 1, newLine = 1;  // of all[k]
  while (k < all.size()) {
    if (all[k].kind == ' ') {
      ++k, ++oldLine, ++newLine;
      continue;
    }
    // A hunk: from kContext lines before this change to kContext after the
    // last change that is at most 2 * kContext lines from the one before.
    const size_t back = std::min(kContext, k);
    size_t start = k - back;
    size_t end = k;
    size_t quiet = 0;
    for (size_t x = k; x < all.size(); ++x) {
      if (all[x].kind == ' ') {
        if (++quiet > 2 * kContext) break;
      } else {
        quiet = 0;
        end = x + 1;
      }
    }
    end = std::min(all.size(), end + kContext);
    const size_t hunkOld = oldLine - back, hunkNew = newLine - back;
    size_t oldCount = 0, newCount = 0;
    for (size_t x = start; x < end; ++x) {
      if (all[x].kind != '+') ++oldCount;
      if (all[x].kind != '-') ++newCount;
    }
    out += Sprintf("@@ -%s +%s @@\n", range(hunkOld, oldCount), range(hunkNew, newCount));
    for (size_t x = start; x < end; ++x) {
      out.push_back(all[x].kind);
      out += all[x].line;
      if (!all[x].line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
    }
    for (size_t x = k; x < end; ++x) {
      if (all[x].kind != '+') ++oldLine;
      if (all[x].kind != '-') ++newLine;
    }
    k = end;
  }
  return out;
}

}  // namespace brimlet
