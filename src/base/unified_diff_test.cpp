/*
 * Compares whole diffs with the expected text, which pins down hunk headers, context, the order of
 * edits and the newline markers together. Small cases are written out as literals. For the long
 * ones, numbered builds the input texts, while oneLineHunk and the loops in the second test build
 * the expected output.
 */
#include "unified_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlet {
namespace {

TEST(UnifiedDiff, AsDiffWritesIt) {
  EXPECT_EQ(UnifiedDiff("f", "a\nb\n", "a\nb\n"), "");
  EXPECT_EQ(UnifiedDiff("f", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nV\n6\n7\n8\n9\n"),
            "--- f\n+++ f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+V\n 6\n 7\n 8\n");
  // Changes more than six lines apart make two hunks.
  EXPECT_EQ(UnifiedDiff("f", "a\n1\n2\n3\n4\n5\n6\n7\nb\n", "A\n1\n2\n3\n4\n5\n6\n7\nB\n"),
            "--- f\n+++ f\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-b\n+B\n");
  // A count of 1 is left out of the header, which reads -1 and not -1,1. Both last lines lack a
  // newline, so the marker appears after each.
  EXPECT_EQ(UnifiedDiff("f", "a", "b"),
            "--- f\n+++ f\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n");
  EXPECT_EQ(UnifiedDiff("f", "a\n", "a\nb\n"), "--- f\n+++ f\n@@ -1 +1,2 @@\n a\n+b\n");
  // The old range is empty and is named by the line before it; with no line there, that gives
  // -0,0.
  EXPECT_EQ(UnifiedDiff("f", "", "b\n"), "--- f\n+++ f\n@@ -0,0 +1 @@\n+b\n");
}

// "L1\n" to "Ln\n", with line k as "Xk\n" for each k that changed() picks.
template <typename Changed>
std::string numbered(size_t n, Changed changed) {
  std::string out;
  // With n = 3 and only 2 picked this gives "L1\nX2\nL3\n". The numbers make every line of a text
  // unique, so no repeated line can match in two places.
  for (size_t k = 1; k <= n; ++k) out += (changed(k) ? "X" : "L") + std::to_string(k) + "\n";
  return out;
}

// The hunk of a file of "L" lines where line k alone became "Xk": three
// lines of context either side.
std::string oneLineHunk(size_t k) {
  // k must be at least 4, as k - 3 is unsigned and has to name a real line, and three lines must
  // follow k. One line replaces one, so both ranges start alike, even in a later hunk: k = 5 gives
  // @@ -2,7 +2,7 @@.
  std::string out = "@@ -" + std::to_string(k - 3) + ",7 +" + std::to_string(k - 3) + ",7 @@\n";
  for (size_t c = k - 3; c < k; ++c) out += " L" + std::to_string(c) + "\n";
  out += "-L" + std::to_string(k) + "\n+X" + std::to_string(k) + "\n";
  for (size_t c = k + 1; c <= k + 3; ++c) out += " L" + std::to_string(c) + "\n";
  return out;
}

TEST(UnifiedDiff, RewrittenLines) {
  struct Case {
    const char* name;
    std::string before, after, diff;
  };
  const auto none = [](size_t) { return false; };
  // Every other line of 20,000 changed: one hunk of alternating lines.
  std::string alternate = "--- f\n+++ f\n@@ -1,20000 +1,20000 @@\n";
  // Even lines change and odd ones stay. A single kept line between changes is well within the six
  // a hunk can bridge, so no second header appears.
  for (size_t k = 1; k <= 20000; ++k) {
    alternate += k % 2 ? " L" + std::to_string(k) + "\n" : "-L" + std::to_string(k) + "\n+X" + std::to_string(k) + "\n";
  }
  // 10,000 lines in a row changed: all removed, then all added.
  std::string block = "--- f\n+++ f\n@@ -1,10001 +1,10001 @@\n";
  // L10001 is set aside as the common end, so the walk finds no equal pair and takes all the rest
  // as one change. Hence two loops, not one that alternates, and ranges of 10,000 + 1 lines.
  for (size_t k = 1; k <= 10000; ++k) block += "-L" + std::to_string(k) + "\n";
  for (size_t k = 1; k <= 10000; ++k) block += "+X" + std::to_string(k) + "\n";
  block += " L10001\n";
  // Rows worth tracing: six kept lines still join two changes, where the seven in the test above
  // split them. The unchanged "z" is the fourth line after its change, outside the context, so no
  // marker is printed. For "p=1", the common end claims q, p=1 and r first, leaving only the top
  // line to change.
  const Case cases[] = {
      {"changes 20,000 lines apart", numbered(20010, none),
       numbered(20010, [](size_t k) { return k == 5 || k == 20005; }),
       "--- f\n+++ f\n" + oneLineHunk(5) + oneLineHunk(20005)},
      {"adjacent lines", "1\n2\n3\n4\n5\n6\n", "1\n2\nC\nD\n5\n6\n",
       "--- f\n+++ f\n@@ -1,6 +1,6 @@\n 1\n 2\n-3\n-4\n+C\n+D\n 5\n 6\n"},
      {"changes six lines apart share a hunk", "a\n1\n2\n3\n4\n5\n6\nb\n", "A\n1\n2\n3\n4\n5\n6\nB\n",
       "--- f\n+++ f\n@@ -1,8 +1,8 @@\n-a\n+A\n 1\n 2\n 3\n 4\n 5\n 6\n-b\n+B\n"},
      {"the first line", "a\n1\n2\n3\n4\n5\n", "A\n1\n2\n3\n4\n5\n",
       "--- f\n+++ f\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n"},
      {"the last line", "1\n2\n3\n4\n5\nz\n", "1\n2\n3\n4\n5\nZ\n",
       "--- f\n+++ f\n@@ -3,4 +3,4 @@\n 3\n 4\n 5\n-z\n+Z\n"},
      {"the last line without its newline", "1\n2\nz", "1\n2\nZ",
       "--- f\n+++ f\n@@ -1,3 +1,3 @@\n 1\n 2\n-z\n\\ No newline at end of file\n+Z\n\\ No newline at end of file\n"},
      {"a newline added at the end", "1\n2\nz", "1\n2\nz\n",
       "--- f\n+++ f\n@@ -1,3 +1,3 @@\n 1\n 2\n-z\n\\ No newline at end of file\n+z\n"},
      {"an unchanged last line without its newline", "a\n1\n2\n3\nz", "A\n1\n2\n3\nz",
       "--- f\n+++ f\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n"},
      {"pins added after the last operand, one per line", "FROM d\nRUN apt-get install -y \\\n  a \\\n  b\nCMD x\n",
       "FROM d\nRUN apt-get install -y \\\n  a=1 \\\n  b=2 \\\n  c=3\nCMD x\n",
       "--- f\n+++ f\n@@ -1,5 +1,6 @@\n FROM d\n RUN apt-get install -y \\\n-  a \\\n-  b\n+  a=1 \\\n+  b=2 \\\n"
       "+  c=3\n CMD x\n"},
      {"a new line equal to a kept one further on", "p\nq\np=1\nr\n", "p=1\nq\np=1\nr\n",
       "--- f\n+++ f\n@@ -1,4 +1,4 @@\n-p\n+p=1\n q\n p=1\n r\n"},
      {"new lines between kept lines that repeat", "x\n  \\\n  \\\n  \\\n\n", "x\n  \\\nN1\n  \\\n  \\\nN2\n\n",
       "--- f\n+++ f\n@@ -1,5 +1,7 @@\n x\n   \\\n+N1\n   \\\n   \\\n+N2\n \n"},
      {"blank lines between the changes", "a\n\n\nb\n\n\nc\n", "A\n\n\nB\n\n\nC\n",
       "--- f\n+++ f\n@@ -1,7 +1,7 @@\n-a\n+A\n \n \n-b\n+B\n \n \n-c\n+C\n"},
      {"every other line of 20,000", numbered(20000, none), numbered(20000, [](size_t k) { return k % 2 == 0; }),
       alternate},
      {"10,000 lines in a row", numbered(10001, none), numbered(10001, [](size_t k) { return k <= 10000; }), block},
  };
  for (const Case& c : cases) EXPECT_EQ(UnifiedDiff("f", c.before, c.after), c.diff) << c.name;
}

}  // namespace
}  // namespace brimlet
