/*
 * Turns the pins chosen for one install command into byte-range edits and applies such edits to a
 * text. PinReplacements compares operand values with their pins and gathers the changes;
 * ApplyReplacements sorts the edits and copies the bytes between them unchanged. Offsets refer to
 * the text that was read, so both need that same text.
 */
#include "dockerfile_pin.h"

#include <algorithm>
#include <utility>

namespace brimlet {

namespace {

// A pin is made of name and version characters only, which no quoting
// changes; an operand added in the exec form is a JSON string.
std::string addedText(const DockerInstall& install, const AptPackage& pin) {
  std::string pinned = pin.Pinned();
  return install.execForm ? "\"" + pinned + "\"" : pinned;
}

}  // namespace

std::string ApplyReplacements(std::string_view text, std::vector<Replacement> replacements) {
  // Were an insertion sorted after a replacement at the same begin, the replacement would move at
  // past it and the insertion would be dropped. Insertions at one place keep their given order.
  std::stable_sort(replacements.begin(), replacements.end(), [](const Replacement& a, const Replacement& b) {
    return a.begin < b.begin || (a.begin == b.begin && a.end == a.begin && b.end != b.begin);
  });
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const Replacement& r : replacements) {
    if (r.begin < at || r.end < r.begin || r.end > text.size()) continue;
    out.append(text.substr(at, r.begin - at));
    out += r.text;
    at = r.end;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<Replacement> PinReplacements(std::string_view text, const DockerInstall& install,
                                         const std::vector<OperandPin>& pins, const std::vector<AptPackage>& added) {
  std::vector<Replacement> out;
  for (const OperandPin& p : pins) {
    const DockerOperand& op = *p.operand;
    std::string replacement = p.pin.Pinned();
    // Skipping equal text makes a second run yield no edits.
    if (text.substr(op.valueBegin, op.valueEnd - op.valueBegin) == replacement) continue;
    out.push_back(Replacement{op.valueBegin, op.valueEnd, std::move(replacement)});
  }
  if (!added.empty() && !install.operands.empty()) {
    std::string insert;
    for (const AptPackage& pin : added) insert += install.separator + addedText(install, pin);
    out.push_back(Replacement{install.appendAt, install.appendAt, std::move(insert)});
  }
  return out;
}

}  // namespace brimlet
