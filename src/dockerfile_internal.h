// What the Dockerfile reader's files share: the shell-word tokenizer
// (dockerfile_shell.cpp), the install-command finder (dockerfile_install.cpp)
// and the instruction reader over them (dockerfile.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dockerfile.h"

// Its own namespace, as these names are generic.
namespace brimlet::dockerfile {

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The line numbers of byte offsets.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }
  size_t LineOf(size_t offset) const {
    return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }
  size_t StartOf(size_t offset) const { return starts_[LineOf(offset) - 1]; }

 private:
  std::vector<size_t> starts_;
};

struct Token {
  enum Kind { kWord, kOperator, kRedirect, kHeredoc, kNewline };
  Kind kind = kWord;
  size_t begin = 0;  // in the logical text
  size_t end = 0;
  std::string word;  // a word after quote removal; an operator's text
  bool literal = true;
};

struct Tokens {
  std::vector<Token> tokens;
  std::vector<std::string> heredocs;  // delimiters of "<<WORD", in order
  std::optional<size_t> unclosed;     // where a quote or expansion opens and never closes
};

// Cuts shell text into words and operators as a POSIX shell reads it.
Tokens TokenizeShell(std::string_view s);

// Words of one simple command, with the redirections and their targets left out.
using CommandWords = std::vector<const Token*>;

std::vector<CommandWords> SimpleCommands(const std::vector<Token>& tokens);

// A command word without its directory.
std::string_view BaseProgram(std::string_view w);

// Reads one simple command; appends it to out when it installs. at maps the
// words' offsets to the file's; escape continues a line: the Dockerfile's
// escape character, or the shell's backslash in a heredoc.
void ReadInstallCommand(const CommandWords& words, const std::vector<size_t>& at, std::string_view file, bool execForm,
                        char escape, const Lines& lines, std::vector<DockerInstall>& out);

}  // namespace brimlet::dockerfile
