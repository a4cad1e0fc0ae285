/*
 * Compares whole diff texts with literal expectations, covering equal input, one and two hunks, a
 * missing final newline and an empty side.
 */
#include "unified_diff.h"

#include <gtest/gtest.h>

namespace brimlet {
namespace {

TEST(UnifiedDiff, AsDiffWritesIt) {
  EXPECT_EQ(UnifiedDiff("f", "a\nb\n", "a\nb\n"), "");
  EXPECT_EQ(UnifiedDiff("f", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nV\n6\n7\n8\n9\n"),
            "--- f\n+++ f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+V\n 6\n 7\n 8\n");
  // Changes more than six lines apart make two hunks.
  EXPECT_EQ(UnifiedDiff("f", "a\n1\n2\n3\n4\n5\n6\n7\nb\n", "A\n1\n2\n3\n4\n5\n6\n7\nB\n"),
            "--- f\n+++ f\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-b\n+B\n");
  EXPECT_EQ(UnifiedDiff("f", "a", "b"),
            "--- f\n+++ f\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n");
  EXPECT_EQ(UnifiedDiff("f", "a\n", "a\nb\n"), "--- f\n+++ f\n@@ -1 +1,2 @@\n a\n+b\n");
  // The old range is empty: start 1 is written as the line before, 0.
  EXPECT_EQ(UnifiedDiff("f", "", "b\n"), "--- f\n+++ f\n@@ -0,0 +1 @@\n+b\n");
}

}  // namespace
}  // namespace brimlet
