// The rewrite of a Dockerfile read by ReadDockerfile: new operand texts put
// in place by byte range, every other byte kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dockerfile.h"
#include "package.h"

namespace brimlet {

// The bytes [begin, end) of a text replaced by text; begin == end inserts.
struct Replacement {
  size_t begin = 0;
  size_t end = 0;
  std::string text;
  bool operator==(const Replacement&) const = default;
};

// The text with each replacement made, taken in the order of begin (an
// insertion before a replacement at the same place); one that overlaps an
// earlier one or reaches past the end is left out.
std::string ApplyReplacements(std::string_view text, std::vector<Replacement> replacements);

// The pin put in place of one operand of an install command.
struct OperandPin {
  const DockerOperand* operand = nullptr;  // among the install's operands
  AptPackage pin;
};

// The replacements that pin one install command: each operand of pins has
// its value (inside its quotes) become its pin (NAME[:ARCH]=VERSION), and
// the added pins follow the last operand, each after the command's
// separator; added to the exec form, they are JSON strings.
std::vector<Replacement> PinReplacements(std::string_view text, const DockerInstall& install,
                                         const std::vector<OperandPin>& pins, const std::vector<AptPackage>& added);

}  // namespace brimlet
