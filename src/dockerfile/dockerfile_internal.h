// What the Dockerfile reader's files share: the shell-word tokenizer
// (dockerfile_shell.cpp), the command reader (dockerfile_install.cpp: the
// prefixes, the shells that run a string or their standard input, the
// installs) and the instruction reader over them (dockerfile.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Where one byte of a word's value comes from in the text it was read from:
// the bytes [from, to) (a quote's content byte, or an escape with its
// backslash), the quoted or unquoted piece of the word it lies in (a new
// piece at every opening and closing quote), and whether the shell expands
// it ($X, $(...), `...` written in the word).
struct ByteOrigin {
  size_t from = 0;
  size_t to = 0;
  // The piece of the word it is in, counted from 0: a quoted piece (inside
  // '...', "..." or an exec form's JSON string) is odd, an unquoted one even.
  size_t piece = 0;
  bool expanded = false;
};

struct Token {
  enum Kind { kWord, kOperator, kRedirect, kHeredoc, kNewline };
  Kind kind = kWord;
  size_t begin = 0;  // in the text read
  size_t end = 0;
  // A word after quote removal; an operator's text. An arithmetic command
  // "((...))" is an operator: it ends the simple command before it.
  std::string word;
  bool literal = true;
  std::vector<ByteOrigin> origin;  // a word's: one for each byte of word
};

// A here-document: its delimiter and, where the text read holds it, its
// body's bytes (the lines before the delimiter's line).
struct Heredoc {
  std::string delimiter;
  bool stripTabs = false;  // opened with "<<-"
  size_t token = 0;        // the index of its "<<" token
  std::optional<std::pair<size_t, size_t>> body;
};

struct Tokens {
  std::vector<Token> tokens;
  std::vector<Heredoc> heredocs;   // in order
  std::optional<size_t> unclosed;  // where a quote or expansion opens and never closes
};

// Cuts shell text into words and operators as a POSIX shell reads it; the
// bodies of here-documents whose lines follow in the text are skipped, and
// kept in their Heredoc.
Tokens TokenizeShell(std::string_view s);

// One simple command: its words, with the redirections and their targets
// left out, and the here-documents it reads (indices into Tokens::heredocs).
struct SimpleCommand {
  std::vector<const Token*> words;
  std::vector<size_t> heredocs;
};

std::vector<SimpleCommand> SimpleCommands(const Tokens& tokens);

// A command word without its directory.
std::string_view BaseProgram(std::string_view w);

// Whether the first word of a here-document's script (#!...) lets a shell run it.
bool IsShellScript(std::string_view body);

// A text the shell reads, and where its bytes lie in the file: a logical
// line or a here-document's body (at gives each byte's file offset), or the
// value of a word of another text (a "sh -c" string, a body inside a
// string), whose origin leads back through that text.
struct Level {
  const Level* parent = nullptr;
  const std::vector<size_t>* at = nullptr;  // without a parent
  const Token* word = nullptr;              // with a parent
  std::string_view text;
  char escape = '\\';  // what continues a line in its file bytes: the Dockerfile's, or a body's backslash
};

// The file offset of byte i of a level's text.
size_t FileOffset(const Level& level, size_t i);

// The file's bytes of [b, e) of a level's text (b < e); nullopt where they
// lie in more than one piece of an enclosing word, so that no single range
// of the file holds them. expanded is set where an enclosing word expands one.
std::optional<std::pair<size_t, size_t>> FileRange(const Level& level, size_t b, size_t e, bool* expanded = nullptr);

// Whether the bytes [b, e) of a level's text stand, in a word that encloses
// it, outside that word's quotes (sh -c 'apt install 'b): a pin there, and
// the blank before an added one, would be the enclosing shell's to split.
bool outsideQuotes(const Level& level, size_t b, size_t e);

// What the reading of every level adds to.
struct Found {
  std::string_view file;
  const Lines& lines;
  char escape;  // the Dockerfile's, which continues a line
  std::vector<DockerInstall>& installs;
  std::vector<DockerUnread>& unread;
};

// The scripts that here-documents give a command, by heredoc index; an
// empty level text where the body is not at hand.
using Bodies = std::vector<const Level*>;

// Reads one simple command of a level: an install is appended, a shell that
// runs a string or a here-document is read in turn, and a form that may run
// an install that cannot be read is noted. execForm: the words are the exec
// form's JSON strings.
void ReadCommand(const Level& level, const SimpleCommand& command, const Bodies& bodies, bool execForm, Found& found,
                 int depth);

// Reads the shell text of a level: each simple command, the bodies of the
// here-documents inside it with it. Returns where a quotation opens that
// never closes (then nothing is read).
std::optional<size_t> ReadScript(const Level& level, Found& found, int depth);

// How deep shells in strings in shells are read.
inline constexpr int kMaxDepth = 8;

// The text of the line that begins at start, without its line end (a
// carriage return before it included); next is where the next line begins.
std::string_view LineText(std::string_view text, size_t start, size_t& next);

// s without the blanks at its ends.
std::string_view TrimBlanks(std::string_view s);

// An instruction's logical line, read from the line that begins at start:
// its continuation lines joined (the escape character that ends a line,
// and the blanks after it, dropped) and the comment and empty lines inside
// it dropped, each byte's file offset kept. last is where its last line
// read begins, next where the line after it begins.
struct LogicalLine {
  std::string text;
  std::vector<size_t> at;
  size_t last = 0;
  size_t next = 0;
};
LogicalLine ReadLogicalLine(std::string_view file, size_t start, char escape);

}  // namespace brimlet::dockerfile
