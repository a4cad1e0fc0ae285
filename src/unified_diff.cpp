#include "unified_diff.h"

#include <algorithm>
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

// The edits from a to b: the longest common subsequence of the lines that
// differ between their common start and end. Rewrites change few lines, so
// the table stays small.
std::vector<Edit> edits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  // Lines after the common start that both still have.
  const size_t room = std::min(a.size(), b.size()) - pre;
  size_t post = 0;
  while (post < room && a[a.size() - 1 - post] == b[b.size() - 1 - post]) ++post;
  const size_t n = a.size() - pre - post, m = b.size() - pre - post;
  std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      lcs[i][j] = a[pre + i] == b[pre + j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  std::vector<Edit> out;
  for (size_t i = 0; i < pre; ++i) out.push_back({' ', a[i]});
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[pre + i] == b[pre + j]) {
      out.push_back({' ', a[pre + i]});
      ++i, ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      out.push_back({'-', a[pre + i++]});
    } else {
      out.push_back({'+', b[pre + j++]});
    }
  }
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
