#include "utf8.h"

namespace brimlet::utf8 {

size_t Decode(std::string_view s, char32_t& r) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = SeqLen(p, s.size());
  if (n == 0) return 0;
  // The payload bits of the lead byte, by sequence length.
  static constexpr unsigned char kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t v = p[0] & kLeadBits[n];
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (p[i] & 0x3F);
  r = v;
  return n;
}

}  // namespace brimlet::utf8
