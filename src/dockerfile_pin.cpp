/*
 * Turns chosen pins into byte-range edits of a text and splices them in. PinReplacements changes
 * nothing itself; its offsets, like those ApplyReplacements takes, refer to the text as passed, so
 * both need the same unedited text.
 */
#include "dockerfile_pin.h"

#include <algorithm>
#include <utility>

namespace brimlet {

namespace {

// A pin is made of name and version characters only, which no quoting
// changes; an operand added in the exec form is a JSON string.
std::string addedText(const DockerInstall& install, const std::string& pin) {
  return install.execForm ? "\"" + pin + "\"" : pin;
}

}  // namespace

std::string ApplyReplacements(std::string_view text, std::vector<Replacement> replacements) {
  // At one offset an insertion sorts before a replacement, which would otherwise move at past it
  // and get it dropped; insertions there keep their given order.
  std::stable_sort(replacements.begin(), replacements.end(), [](const Replacement& a, const Replacement& b) {
    return a.begin < b.begin || (a.begin == b.begin && a.end == a.begin && b.end != b.begin);
  });
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const Replacement& r : replacements) {
    // Skips an edit that overlaps an applied one: after [2,5), at is 5 and [4,6) is dropped.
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
    if (text.substr(op.valueBegin, op.valueEnd - op.valueBegin) == *pins[i]) continue;
    out.push_back(Replacement{op.valueBegin, op.valueEnd, *pins[i]});
  }
  if (!added.empty() && !install.operands.empty()) {
    std::string insert;
    // The separator leads each pin: with one blank, a=1 and b=2 insert " a=1 b=2".
    for (const std::string& pin : added) insert += install.separator + addedText(install, pin);
    out.push_back(Replacement{install.appendAt, install.appendAt, std::move(insert)});
  }
  return out;
}

}  // namespace brimlet
