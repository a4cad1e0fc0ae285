/*
 * Joins lists into one string, adding up the sizes first so that the text is allocated at most
 * once.
 */
#include "package.h"

namespace brimlet {

// Arch is left out here, unlike in Pinned.
std::string AptPackages::Serialize() const {
  size_t size = 0;
  for (const auto& p : Items) size += p.Name.size() + p.Version.size() + 2;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < Items.size(); ++i) {
    const AptPackage& p = Items[i];
    if (i > 0) out.push_back(' ');
    out += p.Name;
    out.push_back('=');
    out += p.Version;
  }
  return out;
}

std::string AptProblems::Joined() const {
  // Without this return, size() - 1 would wrap for an empty list and reserve would throw.
  if (order_.empty()) return {};
  size_t size = order_.size() - 1;
  for (std::string_view m : order_) size += m.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < order_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += order_[i];
  }
  return out;
}

}  // namespace brimlet
