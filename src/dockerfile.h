// The Dockerfile reader: the apt-get and apt install commands of a
// Dockerfile's RUN instructions, with the byte range of every operand, so
// that a second step can rewrite the operands and keep every other byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

// One operand of an install command as the shell would pass it.
struct DockerOperand {
  size_t begin = 0;  // its bytes in the file: [begin, end), quotes included
  size_t end = 0;
  size_t line = 0;   // the line (from 1) where it begins
  std::string word;  // its text after the shell's quote removal
  // False for a word the shell expands ($X, ${X}, $(...), `...`, a glob):
  // no package name can be read from it.
  bool literal = true;
  bool operator==(const DockerOperand&) const = default;
};

// One apt-get install or apt install command.
struct DockerInstall {
  size_t line = 0;                   // the line where the command word stands
  std::string program;               // "apt-get" or "apt", as the command word ends
  std::vector<std::string> options;  // the options as the shell passes them, arguments kept
  std::string targetRelease;         // -t / --target-release, "" when none
  bool noInstallRecommends = false;
  bool execForm = false;  // a RUN ["...", ...] array: operands are JSON strings
  std::vector<DockerOperand> operands;
  // Where more operands go, after the last one, and the bytes that put one
  // operand after another in this command's layout ("" without operands).
  size_t appendAt = 0;
  std::string separator;
  bool operator==(const DockerInstall&) const = default;
};

struct DockerfileError {
  size_t line = 0;
  std::string message;
};

struct DockerfileReading {
  std::vector<DockerInstall> installs;   // in the order of the file
  std::optional<DockerfileError> error;  // the first RUN that cannot be read
};

// Reads a Dockerfile's text. Runs nothing and logs nothing.
DockerfileReading ReadDockerfile(std::string_view text);

}  // namespace brimlet
