// The Dockerfile reader and the rewrite, with no executor. Whatever the
// text: the reader returns; operands lie in the text in order, each on the
// line it names, each value inside its operand; the rewrite that pins every
// package name and adds a pin after each install changes the text only
// inside the values and at those places; and the rewritten text reads again
// into as many installs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "dockerfile.h"
#include "dockerfile_pin.h"

namespace {

size_t lineOf(std::string_view text, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) line += text[i] == '\n';
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const brimlet::DockerfileReading reading = brimlet::ReadDockerfile(input);
  std::vector<brimlet::Replacement> replacements;
  size_t after = 0;
  for (const brimlet::DockerInstall& install : reading.installs) {
    std::vector<brimlet::OperandPin> pins;
    for (const brimlet::DockerOperand& op : install.operands) {
      FUZZ_REQUIRE(op.begin >= after && op.begin < op.end && op.end <= input.size(), "operands in order, in the text");
      FUZZ_REQUIRE(op.line == lineOf(input, op.begin), "an operand's line is where it begins");
      FUZZ_REQUIRE(op.begin <= op.valueBegin && op.valueBegin < op.valueEnd && op.valueEnd <= op.end,
                   "an operand's value lies inside it");
      after = op.end;
      if (op.kind == brimlet::DockerOperand::kName)
        pins.push_back(brimlet::OperandPin{&op, brimlet::AptPackage{"pin", "1"}});
    }
    if (install.operands.empty()) continue;
    FUZZ_REQUIRE(install.appendAt == install.operands.back().end, "more operands go after the last");
    for (const auto& r : brimlet::PinReplacements(input, install, pins, {brimlet::AptPackage{"add", "2"}}))
      replacements.push_back(r);
  }
  // The text outside the operands stays as it is, in order.
  const std::string output = brimlet::ApplyReplacements(input, replacements);
  size_t in = 0, out = 0;
  for (const brimlet::DockerInstall& install : reading.installs) {
    for (size_t k = 0; k < install.operands.size(); ++k) {
      const brimlet::DockerOperand& op = install.operands[k];
      const std::string_view kept = input.substr(in, op.begin - in);
      FUZZ_REQUIRE(output.compare(out, kept.size(), kept) == 0, "the bytes between operands are kept");
      out += kept.size();
      // A pinned operand keeps its bytes around the value: its quotes.
      const std::string now = op.kind != brimlet::DockerOperand::kName
                                  ? std::string(input.substr(op.begin, op.end - op.begin))
                                  : std::string(input.substr(op.begin, op.valueBegin - op.begin)) + "pin=1" +
                                        std::string(input.substr(op.valueEnd, op.end - op.valueEnd));
      FUZZ_REQUIRE(output.compare(out, now.size(), now) == 0, "an operand's value becomes its pin");
      out += now.size();
      in = op.end;
    }
    if (!install.operands.empty()) {
      const std::string added = install.separator + (install.execForm ? "\"add=2\"" : "add=2");
      FUZZ_REQUIRE(output.compare(out, added.size(), added) == 0, "the added pin follows the last operand");
      out += added.size();
    }
  }
  FUZZ_REQUIRE(output.substr(out) == input.substr(in), "the rest is kept");
  if (!reading.error) {
    const brimlet::DockerfileReading again = brimlet::ReadDockerfile(output);
    FUZZ_REQUIRE(!again.error, "the rewritten text reads");
    FUZZ_REQUIRE(again.installs.size() == reading.installs.size(), "the rewritten text has the same installs");
  }
  return 0;
}
