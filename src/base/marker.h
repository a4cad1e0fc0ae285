// The marker lines that frame a debug record in the log: their texts, the
// search for one, and the rule that keeps every other text of the log from
// spelling one. The replay reader knows a record by its markers alone, so
// an output, a command line or a path that held one would cut a record short
// or forge one. Both markers hold one 'J'; wherever a marker would stand in
// the log outside the framing, that 'J' is written as the six bytes \u004a:
// in a record's JSON the escape decodes to the same text, and in a text entry
// it leaves the text readable while no marker can be read from it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace brimlet {

inline constexpr std::string_view kStartMarker = "EXECUTION-OBJ-START";
inline constexpr std::string_view kEndMarker = "EXECUTION-OBJ-END";

// The 'J' of both markers, at the same place in each, and what stands for it.
inline constexpr size_t kMarkerJAt = 12;
inline constexpr std::string_view kMarkerJEscape = "\\u004a";

static_assert(kStartMarker.find('J') == kMarkerJAt && kStartMarker.rfind('J') == kMarkerJAt);
static_assert(kEndMarker.find('J') == kMarkerJAt && kEndMarker.rfind('J') == kMarkerJAt);
static_assert(kStartMarker.substr(0, kMarkerJAt) == kEndMarker.substr(0, kMarkerJAt));

// Whether the 'J' at j is the 'J' of a marker that lies whole in [begin, end).
inline bool IsMarkerJ(const unsigned char* begin, const unsigned char* j, const unsigned char* end) {
  if (static_cast<size_t>(j - begin) < kMarkerJAt || std::memcmp(j - kMarkerJAt, kStartMarker.data(), kMarkerJAt) != 0)
    return false;
  const size_t after = static_cast<size_t>(end - j);
  for (std::string_view marker : {kStartMarker, kEndMarker}) {
    const std::string_view rest = marker.substr(kMarkerJAt);
    if (after >= rest.size() && std::memcmp(j, rest.data(), rest.size()) == 0) return true;
  }
  return false;
}

// The first place of marker (two bytes or more) in hay, or npos.
size_t FindMarker(std::string_view hay, std::string_view marker);

// text with the 'J' of each marker in it written as kMarkerJEscape: text
// itself when it holds no marker, else a copy made in scratch.
std::string_view DefuseMarkers(std::string_view text, std::string& scratch);

}  // namespace brimlet
