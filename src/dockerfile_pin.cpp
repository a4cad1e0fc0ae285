/*
 * Rewrites a Dockerfile's install operands by byte range. PinReplacements turns one parsed install
 * and its wanted pins into edits, and ApplyReplacements splices edits into the text. The offsets
 * belong to the text that was parsed, so edits for several installs have to be gathered first and
 * applied in one call; after a splice that changes a length, later offsets no longer fit.
 */
#include "dockerfile_pin.h"

#include <algorithm>
#include <utility>

namespace brimlet {

namespace {

// A pin is made of name and version characters only; in the exec form it
// stands as a JSON string.
std::string operandText(const DockerInstall& install, const std::string& pin) {
  return install.execForm ? "\"" + pin + "\"" : pin;
}

}  // namespace

std::string ApplyReplacements(std::string_view text, std::vector<Replacement> replacements) {
  std::stable_sort(replacements.begin(), replacements.end(), [](const Replacement& a, const Replacement& b) {
    return a.begin < b.begin || (a.begin == b.begin && a.end == a.begin && b.end != b.begin);
  });
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const Replacement& r : replacements) {
    // at is the end of the last edit made, so a smaller begin means an overlap.
    if (r.begin < at || r.end < r.begin || r.end > text.size()) continue;
    out.append(text.substr(at, r.begin - at));
    out += r.text;
    at = r.end;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<Replacement> PinReplacements(std::string_view text, const DockerInstall& install,
                                         const std::vector<std::optional<std::string>>& pins,
                                         const std::vector<std::string>& added) {
  std::vector<Replacement> out;
  for (size_t i = 0; i < install.operands.size() && i < pins.size(); ++i) {
    if (!pins[i]) continue;
    const DockerOperand& op = install.operands[i];
    std::string replacement = operandText(install, *pins[i]);
    if (text.substr(op.begin, op.end - op.begin) == replacement) continue;
    out.push_back(Replacement{op.begin, op.end, std::move(replacement)});
  }
  // Without operands the separator is empty and appendAt is 0, so an insertion would land at the
  // start of the file.
  if (!added.empty() && !install.operands.empty()) {
    std::string insert;
    for (const std::string& pin : added) insert += install.separator + operandText(install, pin);
    out.push_back(Replacement{install.appendAt, install.appendAt, std::move(insert)});
  }
  return out;
}

}  // namespace brimlet
