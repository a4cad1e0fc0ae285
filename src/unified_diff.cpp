#include "unified_diff.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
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

// How many lines, from a pair of equal lines on, must be equal in both texts
// (or end both together) for the walk to take the pair as the end of a
// change: a lone equal line may be a new line that happens to match one
// further on.
constexpr size_t kSettled = 5;

// In a window's number, the place after the last line.
constexpr uint32_t kEnd = UINT32_MAX;

// For each window size from 1 to kSettled, each line of both texts as the
// number of the window of lines it begins (cut short by the end of its
// text), and where the next line that begins the same window stands: the
// look-ups of the walk. Memory is linear in the lines.
class Windows {
 public:
  Windows(std::span<const std::string_view> a, std::span<const std::string_view> b) {
    std::unordered_map<std::string_view, uint32_t> lines;
    lines.reserve(a.size() + b.size());
    std::vector<uint32_t> la, lb;
    auto number = [&](std::span<const std::string_view> text, std::vector<uint32_t>& out) {
      out.reserve(text.size());
      for (std::string_view line : text)
        out.push_back(lines.emplace(line, static_cast<uint32_t>(lines.size())).first->second);
    };
    number(a, la);
    number(b, lb);
    const size_t lineKinds = lines.size();
    lines = {};
    levels_[0].a.ids = la;
    levels_[0].b.ids = lb;
    levels_[0].Link(lineKinds);
    for (size_t k = 1; k < kSettled; ++k) {
      // A window of k + 1 lines is the window of k and the line after it.
      std::unordered_map<uint64_t, uint32_t> kinds;
      kinds.reserve(a.size() + b.size());
      auto widen = [&](const std::vector<uint32_t>& shorter, const std::vector<uint32_t>& line,
                       std::vector<uint32_t>& out) {
        out.reserve(shorter.size());
        for (size_t x = 0; x < shorter.size(); ++x) {
          const uint64_t key = uint64_t{shorter[x]} << 32 | (x + k < line.size() ? line[x + k] : kEnd);
          out.push_back(kinds.emplace(key, static_cast<uint32_t>(kinds.size())).first->second);
        }
      };
      widen(levels_[k - 1].a.ids, la, levels_[k].a.ids);
      widen(levels_[k - 1].b.ids, lb, levels_[k].b.ids);
      levels_[k].Link(kinds.size());
    }
  }

  // Whether line i of a and line j of b are equal.
  bool Equal(size_t i, size_t j) const { return levels_[0].a.ids[i] == levels_[0].b.ids[j]; }
  // The first line at or after j in b that begins the window of `size` lines
  // that line i of a begins, or b's size. The walk asks with j never
  // decreasing, so each costs O(1) amortized.
  size_t NextInB(size_t size, size_t i, size_t j) {
    Level& level = levels_[size - 1];
    return level.b.Next(level.a.ids[i], j);
  }

 private:
  struct Side {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> next;     // the line of the next of the same kind, or the size
    std::vector<uint32_t> cursors;  // per kind: the last answer, moved forward only

    void Link(size_t kinds) {
      const auto end = static_cast<uint32_t>(ids.size());
      next.assign(ids.size(), end);
      cursors.assign(kinds, end);
      for (size_t x = ids.size(); x-- > 0;) {
        next[x] = cursors[ids[x]];
        cursors[ids[x]] = static_cast<uint32_t>(x);
      }
    }
    size_t Next(uint32_t kind, size_t at) {
      uint32_t& c = cursors[kind];
      while (c < at) c = next[c];
      return c;
    }
  };
  struct Level {
    Side a, b;
    void Link(size_t kinds) {
      a.Link(kinds);
      b.Link(kinds);
    }
  };
  std::array<Level, kSettled> levels_;
};

// The edits between the lines of a and b. A rewrite changes lines in place
// and moves none, so the lines both texts keep come in the same order in
// each. Equal lines are kept as they come. From a line that differs, the
// walk finds the nearest pair of lines (fewest lines passed in both
// together; of those, the most old ones) that begin the same kSettled lines
// in both texts, or the end of both: the lines before it are one change.
// Inside a change the walk runs again with one line fewer, down to single
// equal lines; between two of those the old lines are removed and then the
// new ones added, as the longest common subsequence would have them. For a
// line i + p of a, the nearest such line of b is the first at or after j
// that begins the same window, so a change costs one look-up per line it
// covers (the search stops once p alone passes the best sum), and each
// level of the walk is linear in the lines.
class Walk {
 public:
  Walk(std::span<const std::string_view> a, std::span<const std::string_view> b, std::vector<Edit>& out)
      : a_(a), b_(b), windows_(a, b), out_(out) {}

  void Run() { walk(0, a_.size(), 0, b_.size(), kSettled); }

 private:
  void walk(size_t i, size_t iEnd, size_t j, size_t jEnd, size_t size) {
    while (i < iEnd && j < jEnd) {
      if (windows_.Equal(i, j)) {
        out_.push_back({' ', a_[i]});
        ++i, ++j;
        continue;
      }
      size_t skipA = iEnd - i, skipB = jEnd - j;  // none found: the rest is the change
      for (size_t p = 0; i + p < iEnd && p <= skipA + skipB; ++p) {
        const size_t q = windows_.NextInB(size, i + p, j) - j;
        if (j + q < jEnd && p + q <= skipA + skipB) skipA = p, skipB = q;
      }
      if (size > 1) {
        walk(i, i + skipA, j, j + skipB, size - 1);
      } else {
        for (size_t k = 0; k < skipA; ++k) out_.push_back({'-', a_[i + k]});
        for (size_t k = 0; k < skipB; ++k) out_.push_back({'+', b_[j + k]});
      }
      i += skipA, j += skipB;
    }
    for (; i < iEnd; ++i) out_.push_back({'-', a_[i]});
    for (; j < jEnd; ++j) out_.push_back({'+', b_[j]});
  }

  std::span<const std::string_view> a_, b_;
  Windows windows_;
  std::vector<Edit>& out_;
};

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
  Walk(std::span(a).subspan(pre, a.size() - pre - post), std::span(b).subspan(pre, b.size() - pre - post), out).Run();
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
