/*
 * Checks that defusing changes nothing but the 'J' of whole markers, and that the block search
 * agrees with known positions at many offsets and lengths.
 */
#include "marker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlet {
namespace {

// A text entry's copy holds no marker, and only a marker's J changes.
TEST(DefuseMarkers, EscapesTheJOfEachMarkerOnly) {
  struct Case {
    std::string text, want;
  };
  // The near misses lack a first or last byte or have a wrong one in the middle. In the last case
  // the second 'J' stays, because "EXECUTION-OB" does not stand before it.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, no J at all", "plain text, no J at all"},
      {"EXECUTION-OBJ-END", "EXECUTION-OB\\u004a-END"},
      {"a EXECUTION-OBJ-START b", "a EXECUTION-OB\\u004a-START b"},
      {"EXECUTION-OBJ-STARTEXECUTION-OBJ-END\n", "EXECUTION-OB\\u004a-STARTEXECUTION-OB\\u004a-END\n"},
      {"XECUTION-OBJ-END EXECUTION-OBJ-EN EXECUTION-OBJ_START J",
       "XECUTION-OBJ-END EXECUTION-OBJ-EN EXECUTION-OBJ_START J"},
      {"EXECUTION-OBJ-ENDJ-END", "EXECUTION-OB\\u004a-ENDJ-END"},
  };
  for (const Case& c : cases) {
    // Old content shows up in the result if the copy fails to clear scratch first.
    std::string scratch = "left over";
    const std::string_view got = DefuseMarkers(c.text, scratch);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(got.find(kStartMarker), std::string_view::npos);
    EXPECT_EQ(got.find(kEndMarker), std::string_view::npos);
    // No copy for a text without a marker.
    if (c.text == c.want) {
      // Equal pointers prove that the view returned is the input itself.
      EXPECT_EQ(got.data(), c.text.data()) << c.text;
    }
  }
}

// The lengths run from 17 to 75 bytes, so the marker is met both in the block loop and in the
// tail. The filler 'E' and 'D' equal the end marker's first and last bytes, which yields false
// candidates that only the full comparison rejects.
TEST(FindMarker, FindsTheFirstPlaceAtAnyOffset) {
  for (size_t at = 0; at < 40; ++at) {
    for (size_t after = 0; after < 20; ++after) {
      const std::string hay = std::string(at, 'E') + std::string(kEndMarker) + std::string(after, 'D');
      EXPECT_EQ(FindMarker(hay, kEndMarker), at) << at << " " << after;
      EXPECT_EQ(FindMarker(hay, kStartMarker), std::string_view::npos);
      // This cuts off the filler and the marker's own last byte.
      EXPECT_EQ(FindMarker(hay.substr(0, hay.size() - after - 1), kEndMarker), std::string_view::npos);
    }
  }
}

}  // namespace
}  // namespace brimlet
