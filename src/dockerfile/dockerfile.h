// The Dockerfile reader: the apt-get, apt and aptitude install commands
// that a Dockerfile's RUN (and ONBUILD RUN) instructions would run, wherever
// the shell runs them (after sudo, env, nice, timeout, xargs and the like,
// in a "sh -c" string, in a here-document a shell reads), with the byte range
// of every operand, so that a second step can rewrite the operands and keep
// every other byte; and the places where an install may run that cannot be
// read.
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
  // The bytes a pin replaces: inside the quotes of a word that is one quoted
  // string ('gzip' keeps its quotes), else the whole word.
  size_t valueBegin = 0;
  size_t valueEnd = 0;
  size_t line = 0;   // the line (from 1) where it begins
  std::string word;  // its text after the shell's quote removal
  enum Kind {
    kName,
    // A word the shell expands ($X, ${X}, $(...), `...`, a glob, also where
    // a string around it does), an empty word, or an aptitude search
    // pattern (~n..., ?...): no package name can be read from it.
    kNotLiteral,
    kLocalFile,  // a path to a .deb file, which apt installs as it is
  };
  Kind kind = kName;
  bool operator==(const DockerOperand&) const = default;
};

// One apt-get install or apt install command.
struct DockerInstall {
  size_t line = 0;                   // the line where the command word stands
  size_t at = 0;                     // the command word's first byte in the file
  std::string program;               // "apt-get", "apt" or "aptitude", as the command word ends
  std::vector<std::string> options;  // the options as the shell passes them, arguments kept
  std::string targetRelease;         // -t / --target-release, "" when none
  // Recommends and suggests as the program reads its options and -o
  // APT::Install-Recommends / APT::Install-Suggests, the last one winning.
  bool noInstallRecommends = false;
  bool installSuggests = false;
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

// A place where the shell may run an apt install that is not pinned.
struct DockerUnread {
  size_t line = 0;
  std::string form;  // the command's words up to the program, as the shell passes them
  enum Why {
    kXargsInput,     // xargs adds the words of its input as operands
    kUnknownOption,  // an option of a command before it that this reader does not know
    kSplitWord,      // an operand split over the quoting of the string around it
    kUnclosed,       // a string run by a shell whose quotation never closes
    kNotRun,         // a here-document no command reads (RUN <<A <<B runs neither body)
    kTooDeep,        // shells in strings nested deeper than this reader follows
  };
  Why why = kXargsInput;
  bool operator==(const DockerUnread&) const = default;
};

struct DockerfileReading {
  std::vector<DockerInstall> installs;   // in the order of the file
  std::vector<DockerUnread> unread;      // in the order of the file
  std::optional<DockerfileError> error;  // the first RUN that cannot be read
};

// Reads a Dockerfile's text. Runs nothing and logs nothing.
DockerfileReading ReadDockerfile(std::string_view text);

}  // namespace brimlet
