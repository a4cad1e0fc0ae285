/*
 * Finds markers in log text and rewrites a text so that it holds none. FindMarker tests blocks of
 * sixteen places and leaves the tail to the ordinary find, while DefuseMarkers hops from 'J' to
 * 'J', asks IsMarkerJ about each, and starts a copy only at the first hit.
 */
#include "marker.h"

#include <bit>
#include <cstdint>

#include "textblocks.h"

namespace brimlet {

// Sixteen places are tested at once for the marker's first and last bytes,
// and only where both match are the bytes between compared.
size_t FindMarker(std::string_view hay, std::string_view marker) {
  const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
  // A marker of one byte would make last - 1 below wrap to a huge length.
  const size_t last = marker.size() - 1;
  size_t i = 0;
  // The second load ends at i + last + 15, so this bound keeps both loads inside hay. With the
  // 17-byte end marker, a block needs 32 bytes left.
  for (; i + last + 16 <= hay.size(); i += 16) {
    uint32_t m =
        textblocks::active::Equal16(p + i, marker.front()) & textblocks::active::Equal16(p + i + last, marker.back());
    // Clearing the lowest set bit each round visits the candidates from left to right, so the
    // first match is the one returned.
    for (; m != 0; m &= m - 1) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(m));
      if (std::memcmp(hay.data() + at + 1, marker.data() + 1, last - 1) == 0) return at;
    }
  }
  const size_t at = hay.substr(i).find(marker);
  return at == std::string_view::npos ? at : i + at;
}

std::string_view DefuseMarkers(std::string_view text, std::string& scratch) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = begin + text.size();
  size_t copied = 0;  // bytes of text already in scratch
  bool any = false;
  for (const unsigned char* j = begin; j < end; ++j) {
    j = static_cast<const unsigned char*>(std::memchr(j, 'J', static_cast<size_t>(end - j)));
    if (j == nullptr) break;
    if (!IsMarkerJ(begin, j, end)) continue;
    if (!any) {
      // A text without a marker leaves scratch untouched. As this drops the old content, text must
      // not be a view into scratch.
      scratch.clear();
      scratch.reserve(text.size() + 16);
      any = true;
    }
    const size_t at = static_cast<size_t>(j - begin);
    scratch.append(text.substr(copied, at - copied));
    scratch.append(kMarkerJEscape);
    copied = at + 1;
  }
  if (!any) return text;
  scratch.append(text.substr(copied));
  return scratch;
}

}  // namespace brimlet
