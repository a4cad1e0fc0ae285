/*
 * Finds the apt and apt-get install commands in the RUN instructions of a Dockerfile and records
 * their options, their operands and the place and separator for one more operand. Reader walks the
 * text instruction by instruction and joins continued lines into a Logical, which keeps the file
 * offset of each byte. The body is then read as a JSON array or cut into shell tokens, and both
 * ways end in readCommand, which maps token positions back to file offsets. COPY and ADD are read
 * only to step over their heredoc bodies. The first error ends the reading, and installs found
 * before it stay in the result.
 */
#include "dockerfile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace brimlet {

namespace {

// Newline is left out because tokenize turns it into a token of its own. Carriage return counts,
// so the "\r" of a CRLF line end does not stick to words.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only s; lowerWord must already be lower case.
bool equalsLower(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lowerWord[i]) return false;
  return true;
}

// The line numbers of byte offsets.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    // Offsets of the first byte of each line, in rising order, which the binary search in LineOf
    // needs. The leading 0 gives even an empty text one line.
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

// Text as the shell or the exec form reads it, with the file offset of each
// of its bytes: a continued instruction is one line without its escapes.
struct Logical {
  std::string text;
  std::vector<size_t> at;
  // Takes the half-open range from..to and grows both members by the same count, so text[i] came
  // from file offset at[i]. Bytes that are skipped between two calls leave a jump in at.
  void Add(std::string_view file, size_t from, size_t to) {
    text.append(file.substr(from, to - from));
    for (size_t i = from; i < to; ++i) at.push_back(i);
  }
};

struct Token {
  enum Kind { kWord, kOperator, kRedirect, kHeredoc, kNewline };
  Kind kind = kWord;
  size_t begin = 0;  // in the logical text
  size_t end = 0;
  std::string word;  // a word after quote removal; an operator's text
  // False when the word holds an expansion or a glob character; word then has the source text, not
  // the value the shell would produce.
  bool literal = true;
};

// When unclosed is set, tokenizing stopped there and the tokens are incomplete, so callers test it
// before they use the rest.
struct Tokens {
  std::vector<Token> tokens;
  std::vector<std::string> heredocs;  // delimiters of "<<WORD", in order
  std::optional<size_t> unclosed;     // where a quote or expansion opens and never closes
};

bool isOperatorChar(char c) { return c == '&' || c == '|' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')'; }

// Finds the end of the expansion or substitution opened at s[i] ('$' or
// '`'): the index after it, or npos when it never closes.
size_t skipExpansion(std::string_view s, size_t i) {
  if (s[i] == '`') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      // Steps over the escaped byte, so an escaped backtick does not end the substitution.
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '`') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (i + 1 >= s.size()) return i + 1;
  const char open = s[i + 1];
  if (open != '{' && open != '(') {
    size_t j = i + 1;
    // $NAME, $1, $@, $?, ...
    if (j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '_')) {
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      return j;
    }
    // These parameters are one character long: "$12" ends after the 1, and the 2 is ordinary text.
    if (j < s.size() && std::string_view("0123456789@*#?$!-").find(s[j]) != std::string_view::npos) return j + 1;
    return i + 1;  // a lone dollar sign
  }
  const char close = open == '{' ? '}' : ')';
  // The loop starts on the opening bracket itself, which raises depth to 1. In "$(a (b))" depth
  // goes 1, 2, 1, 0 and the result is 8, the index after the last bracket.
  int depth = 0;
  for (size_t j = i + 1; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '\\') {
      ++j;
    } else if (c == '\'' && open == '(') {
      // Brackets between single quotes must not change depth. This applies to "$(" only; within
      // "${" a single quote is ordinary text.
      const size_t q = s.find('\'', j + 1);
      if (q == std::string_view::npos) return q;
      j = q;
    } else if (c == '"') {
      for (++j; j < s.size() && s[j] != '"'; ++j)
        if (s[j] == '\\') ++j;
      if (j >= s.size()) return std::string_view::npos;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return j + 1;
    }
  }
  return std::string_view::npos;
}

// Cuts shell text into words and operators as a POSIX shell reads it.
Tokens tokenize(std::string_view s) {
  Tokens out;
  size_t i = 0;
  // Set by "<<" or "<<-" so that the next word is also recorded as a heredoc delimiter.
  bool heredocNext = false;
  while (i < s.size()) {
    const char c = s[i];
    if (isBlank(c)) {
      ++i;
      continue;
    }
    // A continuation between words vanishes: 2 bytes with LF, 3 with CRLF. This serves heredoc
    // scripts, whose text still has its line ends; Reader has already joined the lines of an
    // instruction.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\n' || (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n'))) {
      i += s[i + 1] == '\n' ? 2 : 3;
      continue;
    }
    if (c == '\n') {
      out.tokens.push_back(Token{Token::kNewline, i, i + 1, "\n", true});
      ++i;
      continue;
    }
    // Reached only where a word could start, so "a#b" stays one word. The newline is left in place
    // because it still has to end the command.
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (isOperatorChar(c)) {
      // The first match wins, so an operator must stand before its own prefixes: with "<<" ahead
      // of "<<-", the dash would become part of the delimiter.
      static constexpr std::array<std::string_view, 16> kOps = {"<<<", "<<-", "&>>", "&&", "||", ";;", "<<", ">>", "<&", ">&", "<>", ">|", "&>", "|&", "<", ">"};
      // Operators missing from the table, such as ";" and "(", keep this length of one.
      std::string_view op = s.substr(i, 1);
      for (std::string_view o : kOps) {
        if (s.substr(i).starts_with(o)) {
          op = o;
          break;
        }
      }
      const bool redirect = op.find_first_of("<>") != std::string_view::npos;
      const bool heredoc = op == "<<" || op == "<<-";
      out.tokens.push_back(Token{redirect ? (heredoc ? Token::kHeredoc : Token::kRedirect) : Token::kOperator, i,
                                 i + op.size(), std::string(op), true});
      heredocNext = heredoc;
      i += op.size();
      continue;
    }
    // A word: unquoted characters, quoted parts and expansions up to a blank or an operator.
    Token word{Token::kWord, i, i, "", true};
    while (i < s.size()) {
      const char d = s[i];
      if (isBlank(d) || d == '\n' || isOperatorChar(d)) break;
      if (d == '\\') {
        if (i + 1 >= s.size()) {
          ++i;
          break;
        }
        // A line end escaped inside a word joins both halves: "cu\", newline, "rl" reads as
        // "curl".
        if (s[i + 1] == '\n') {
          i += 2;
          continue;
        }
        word.word.push_back(s[i + 1]);
        i += 2;
      } else if (d == '\'') {
        // Nothing is an escape between single quotes, so the next quote closes them. On failure
        // the unfinished word is not added to the tokens.
        const size_t q = s.find('\'', i + 1);
        if (q == std::string_view::npos) {
          out.unclosed = i;
          return out;
        }
        word.word.append(s.substr(i + 1, q - i - 1));
        i = q + 1;
      } else if (d == '"') {
        size_t j = i + 1;
        for (; j < s.size() && s[j] != '"'; ++j) {
          // Between double quotes a backslash escapes only these characters. Before any other it
          // is kept as text, so "a\b" stays three characters.
          if (s[j] == '\\' && j + 1 < s.size() && std::string_view("$`\"\\\n").find(s[j + 1]) != std::string_view::npos) {
            ++j;
            if (s[j] != '\n') word.word.push_back(s[j]);
          } else if (s[j] == '$' || s[j] == '`') {
            const size_t e = skipExpansion(s, j);
            if (e == std::string_view::npos) {
              out.unclosed = j;
              return out;
            }
            // A result of j + 1 is a lone dollar sign, which is plain text and leaves the word
            // literal.
            if (e > j + 1) word.literal = false;
            word.word.append(s.substr(j, e - j));
            // One less than the end, because the loop's own step adds it back.
            j = e - 1;
          } else {
            word.word.push_back(s[j]);
          }
        }
        if (j >= s.size()) {
          out.unclosed = i;
          return out;
        }
        i = j + 1;
      } else if (d == '$' || d == '`') {
        const size_t e = skipExpansion(s, i);
        if (e == std::string_view::npos) {
          out.unclosed = i;
          return out;
        }
        if (e > i + 1) word.literal = false;
        word.word.append(s.substr(i, e - i));
        i = e;
      } else {
        word.word.push_back(d);
        ++i;
      }
    }
    // The descriptor test below reads the raw range, quotes included. The 2 of 2>/dev/null is
    // therefore dropped, while a quoted "2" stays a word.
    word.end = i;
    // The quotes are gone from word.word by now, so a quoted glob character makes the word
    // non-literal too.
    if (word.word.find_first_of("*?[") != std::string::npos) word.literal = false;
    // A number right before a redirection is its file descriptor.
    if (i < s.size() && (s[i] == '<' || s[i] == '>') && word.end > word.begin &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(word.begin), s.begin() + static_cast<std::ptrdiff_t>(word.end),
                    [](char x) { return x >= '0' && x <= '9'; }))
      continue;
    // Quotes are already removed, so <<'EOF' records EOF. The word also becomes a token, which
    // simpleCommands skips as the target of the redirection.
    if (heredocNext) out.heredocs.push_back(word.word);
    heredocNext = false;
    out.tokens.push_back(std::move(word));
  }
  return out;
}

// Words of one simple command, with the redirections and their targets left out.
using CommandWords = std::vector<const Token*>;

// Splits at operators and newlines: "a b; c >f" gives {a, b} and {c}. The result points into
// tokens, which must outlive it unchanged. It has at least one entry, and the last may be empty,
// for example after a final newline; readCommand returns at once on that.
std::vector<CommandWords> simpleCommands(const std::vector<Token>& tokens) {
  std::vector<CommandWords> commands(1);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::kWord) {
      commands.back().push_back(&t);
    } else if (t.kind == Token::kRedirect || t.kind == Token::kHeredoc) {
      if (i + 1 < tokens.size() && tokens[i + 1].kind == Token::kWord) ++i;
    } else if (!commands.back().empty()) {
      // Only a command with words is closed, so the newline after "&&" adds no empty entry.
      commands.emplace_back();
    }
  }
  return commands;
}

// True for NAME=value with an identifier as the name: DEBIAN_FRONTEND=noninteractive passes, while
// "=x", "1A=x" and "--a=b" do not.
bool isAssignment(const Token& t) {
  const std::string& w = t.word;
  const size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  if (!(std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_')) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Words that may stand before a command without being it.
bool isPrefixWord(std::string_view w) {
  static constexpr std::array<std::string_view, 16> kWords = {"if",   "then", "else",  "elif", "do",      "while",
                                                              "until", "!",   "{",     "time", "exec",    "sudo",
                                                              "env",  "nohup", "command", "xargs"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// Turns "/usr/bin/apt-get" into "apt-get". The result is a view into w's storage and must not
// outlive it.
std::string_view baseProgram(std::string_view w) {
  const size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// apt's options that take the next word as their argument.
bool takesArgument(std::string_view longName) {
  // Expects the name without its dashes and without any "=value".
  return longName == "option" || longName == "config-file" || longName == "target-release" ||
         longName == "default-release" || longName == "host-architecture";
}

bool shortTakesArgument(char c) { return c == 'o' || c == 'c' || c == 't' || c == 'a'; }

// What a word of the command stands for, as one operand.
struct Word {
  const Token* token;
  std::string text;
  bool literal;
};

// True for an empty view; a carriage return does not count as blank here.
bool allBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// What puts one more operand after the last in this layout, from the gap
// before it: one blank (", " in the exec form), or where the gap continues
// the line, that line end and the last operand's indentation. A gap that
// holds more than that (a redirection, an operator) gives the plain form.
std::string separatorOf(std::string_view gap, bool execForm, char escape, std::string_view indent) {
  const std::string plain = execForm ? ", " : " ";
  const size_t newline = gap.find('\n');
  std::string_view first = gap.substr(0, newline);
  if (execForm) {
    // The comma must stand before the first line end with only blanks ahead of it. The checks
    // below then look at what follows the comma.
    const size_t comma = first.find(',');
    if (comma == std::string_view::npos || !allBlanks(first.substr(0, comma))) return plain;
    first = first.substr(comma + 1);
  }
  // On a single line the exec form copies the gap as written, so arrays spaced as "," stay that
  // way; the shell form falls back to one blank.
  if (newline == std::string_view::npos) return execForm && allBlanks(first) ? std::string(gap) : plain;
  // The carriage return is dropped for the check alone. The returned text is cut from gap and
  // still has it.
  if (first.ends_with('\r')) first.remove_suffix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  if (first.empty() || first.back() != escape || !allBlanks(first.substr(0, first.size() - 1)) || !allBlanks(indent))
    return plain;
  // With operands on lines of their own, indented by four blanks, this gives blank, escape,
  // newline and four blanks. What lies between the first line end and the operand, such as a
  // comment line, is not repeated.
  return std::string(gap.substr(0, newline + 1)) + std::string(indent);
}

// Reads one simple command; appends it to out when it installs. escape
// continues a line: the Dockerfile's escape character, or the shell's
// backslash in a heredoc.
void readCommand(const CommandWords& words, const std::vector<size_t>& at, std::string_view file, bool execForm,
                 char escape, const Lines& lines, std::vector<DockerInstall>& out) {
  // Token positions index at, so words and at must come from the same Logical, while the offsets
  // stored in at index file.
  size_t i = 0;
  while (i < words.size() && (isAssignment(*words[i]) || isPrefixWord(words[i]->word))) ++i;
  // Reached with an empty command or one made of assignments and prefix words only.
  if (i >= words.size()) return;
  const std::string_view program = baseProgram(words[i]->word);
  if (program != "apt-get" && program != "apt") return;
  DockerInstall install;
  install.program = std::string(program);
  install.execForm = execForm;
  install.line = lines.LineOf(at[words[i]->begin]);
  bool sawVerb = false;
  bool endOfOptions = false;
  const Token* before = words[i];  // the word before the next one
  // Takes k by reference: an option whose argument is the next word moves k onto that word, so the
  // loop below does not read it as an operand.
  auto option = [&](const std::string& w, size_t& k) {
    install.options.push_back(w);
    std::string arg;
    bool hasArg = false;
    std::string name;
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      // Cuts off the two dashes and the value: in "--option=x" the equals sign is at 8, so 6
      // characters from index 2 give "option".
      name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        arg = w.substr(eq + 1);
        hasArg = true;
      } else if (takesArgument(name) && k + 1 < words.size()) {
        arg = words[++k]->word;
        install.options.push_back(arg);
        hasArg = true;
      }
      // Options are applied in order, so the last one that sets the recommends flag wins.
      if (name == "no-install-recommends") install.noInstallRecommends = true;
      if (name == "install-recommends") install.noInstallRecommends = false;
      // Long names become their one-letter forms so that both spellings share the handling below.
      if (name == "target-release" || name == "default-release") name = "t";
      if (name == "option") name = "o";
    } else {
      // Walks bundled letters until one takes an argument; the rest of the word, or else the next
      // word, is that argument. "-ytstable", "-yt=stable" and "-yt stable" all give t with
      // "stable".
      for (size_t j = 1; j < w.size(); ++j) {
        if (!shortTakesArgument(w[j])) continue;
        name = std::string(1, w[j]);
        if (j + 1 < w.size()) {
          arg = w.substr(w[j + 1] == '=' ? j + 2 : j + 1);
        } else if (k + 1 < words.size()) {
          arg = words[++k]->word;
          install.options.push_back(arg);
        }
        hasArg = true;
        break;
      }
    }
    if (!hasArg) return;
    if (name == "t") install.targetRelease = arg;
    if (name == "o") {
      std::string key;
      // Key and value are folded to lower case, so "APT::Install-Recommends=False" matches the
      // comparisons below.
      for (char c : arg.substr(0, arg.find('='))) key.push_back(lower(c));
      std::string value;
      if (arg.find('=') != std::string::npos)
        for (char c : arg.substr(arg.find('=') + 1)) value.push_back(lower(c));
      if (key == "apt::install-recommends")
        install.noInstallRecommends = value == "false" || value == "0" || value == "no" || value == "off";
      // Cut from arg rather than from value, which has lost its upper-case letters.
      if (key == "apt::default-release") install.targetRelease = arg.substr(arg.find('=') + 1);
    }
  };
  for (size_t k = i + 1; k < words.size(); ++k) {
    const Token& t = *words[k];
    const std::string& w = t.word;
    // A lone "-", a word with an expansion and everything after "--" are not treated as options.
    if (!endOfOptions && w.size() > 1 && w[0] == '-' && t.literal) {
      if (w == "--") {
        endOfOptions = true;
      } else {
        option(w, k);
      }
      // k may have moved onto the option's argument; the gap before the next operand starts after
      // that argument.
      before = words[k];
      continue;
    }
    if (!sawVerb) {
      // The first word that is not an option is the verb, so "apt-get update" is dropped here,
      // while options ahead of the verb are already collected.
      if (w != "install") return;
      sawVerb = true;
      before = &t;
      continue;
    }
    DockerOperand op;
    op.begin = at[t.begin];
    // One past the last byte's offset, not at[t.end]: that index may lie past the end of the text,
    // or belong to the next line when a continuation was dropped right after the word.
    op.end = at[t.end - 1] + 1;
    op.line = lines.LineOf(op.begin);
    op.word = w;
    // A dollar sign that was quoted or escaped also makes the operand non-literal, since word no
    // longer shows the difference.
    op.literal = t.literal && w.find('$') == std::string::npos;
    install.operands.push_back(std::move(op));
    const DockerOperand& last = install.operands.back();
    // The layout: what stands between this operand and the word before it.
    const size_t prevEnd = at[before->end - 1] + 1;
    // Overwritten for each operand, so separator and appendAt end up describing the last one.
    install.separator = separatorOf(file.substr(prevEnd, last.begin - prevEnd), execForm, escape,
                                    file.substr(lines.StartOf(last.begin), last.begin - lines.StartOf(last.begin)));
    install.appendAt = last.end;
    before = &t;
  }
  // An install without operands is reported too, with its options but with no separator or
  // appendAt set here.
  if (sawVerb) out.push_back(std::move(install));
}

// The exec form's JSON array of strings: each element's text and its
// range in s; false when s is not such an array.
struct JsonElement {
  // The range covers both quotes: begin is the opening quote, end is one past the closing one.
  size_t begin, end;
  std::string text;
};

// On false, out may already hold some elements, so the caller must ignore it.
bool readJsonArray(std::string_view s, std::vector<JsonElement>& out) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  ws();
  // The empty array needs its own case because the loop below demands an element each time round,
  // which is also how it refuses a comma before the closing bracket.
  if (i < s.size() && s[i] == ']') {
    ++i;
    ws();
    return i == s.size();
  }
  for (;;) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    JsonElement e{i, 0, ""};
    for (++i;; ++i) {
      if (i >= s.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        e.text.push_back(static_cast<char>(c));
        continue;
      }
      if (++i >= s.size()) return false;
      switch (s[i]) {
        case '"': case '\\': case '/': e.text.push_back(s[i]); break;
        case 'b': e.text.push_back('\b'); break;
        case 'f': e.text.push_back('\f'); break;
        case 'n': e.text.push_back('\n'); break;
        case 'r': e.text.push_back('\r'); break;
        case 't': e.text.push_back('\t'); break;
        case 'u': {
          // i is on the "u" here, so the four digits are at i + 1 to i + 4 and the last must
          // exist.
          if (i + 4 >= s.size()) return false;
          unsigned v = 0;
          for (size_t k = 1; k <= 4; ++k) {
            const char h = s[i + k];
            // Each hex digit adds four bits: "0041" builds 0x41, the letter A.
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
            else return false;
          }
          // Stops on the last digit; the loop's own step moves past it.
          i += 4;
          // Only the text of package names matters: other characters stand as '?'.
          e.text.push_back(v < 0x80 ? static_cast<char>(v) : '?');
          break;
        }
        default: return false;
      }
    }
    ++i;
    e.end = i;
    out.push_back(std::move(e));
    ws();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == ']') {
      ++i;
      ws();
      return i == s.size();
    }
    return false;
  }
}

// The text of a line without its line end.
std::string_view lineText(std::string_view text, size_t start, size_t& next) {
  size_t end = text.find('\n', start);
  // next skips the line end, or is the text's size on the last line, so a caller that continues
  // from it makes progress.
  next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  // The end > start test keeps an empty line from looking at a byte before its start.
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The escape character of the parser directives at the top of the file.
char readEscape(std::string_view text) {
  char escape = '\\';
  size_t at = 0;
  while (at < text.size()) {
    size_t next = 0;
    std::string_view line = trimBlanks(lineText(text, at, next));
    if (!line.starts_with('#')) break;
    line = trimBlanks(line.substr(1));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) break;
    const std::string_view key = trimBlanks(line.substr(0, eq));
    // A key with a blank inside is prose, so "# see a = b" ends the directives just as an ordinary
    // comment does.
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) break;
    if (equalsLower(key, "escape")) {
      const std::string_view value = trimBlanks(line.substr(eq + 1));
      // Other values leave the escape as it was, and a later directive replaces an earlier one.
      if (value == "`") escape = '`';
      if (value == "\\") escape = '\\';
    }
    at = next;
  }
  return escape;
}

class Reader {
 public:
  // Keeps only a view, so the text must stay alive until Read has returned.
  explicit Reader(std::string_view text) : text_(text), lines_(text), escape_(readEscape(text)) {}

  // Meant for one call per Reader, since the result is moved out at the end.
  DockerfileReading Read() {
    size_t at = 0;
    while (at < text_.size() && !reading_.error) {
      size_t next = 0;
      const std::string_view line = trimBlanks(lineText(text_, at, next));
      if (line.empty() || line.starts_with('#')) {
        at = next;
        continue;
      }
      // The returned offset is past at, which is what lets this loop end.
      at = Instruction(at);
    }
    return std::move(reading_);
  }

 private:
  // Reads the instruction that begins at the line at, with its continuation
  // lines and heredoc bodies; returns where the next line begins.
  size_t Instruction(size_t at) {
    Logical logical;
    size_t next = 0;
    bool first = true;
    for (;;) {
      const std::string_view whole = lineText(text_, at, next);
      const std::string_view trimmed = trimBlanks(whole);
      if (!first && (trimmed.empty() || trimmed.starts_with('#'))) {
        // Comment and empty lines inside a continued instruction are dropped.
        if (next >= text_.size()) break;
        at = next;
        continue;
      }
      first = false;
      std::string_view content = whole;
      while (!content.empty() && (content.back() == ' ' || content.back() == '\t')) content.remove_suffix(1);
      const size_t start = static_cast<size_t>(whole.data() - text_.data());
      // Blanks after the escape are tolerated. Without this escape the instruction ends at this
      // line.
      if (!content.empty() && content.back() == escape_) {
        // Leaves out the escape and the line end: "RUN a \" followed by "  b" becomes "RUN a   b".
        logical.Add(text_, start, start + content.size() - 1);
        at = next;
        if (at >= text_.size()) break;
        continue;
      }
      logical.Add(text_, start, start + whole.size());
      break;
    }
    const std::string_view s = logical.text;
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t k = i;
    while (k < s.size() && !isBlank(s[k])) ++k;
    const std::string_view keyword = s.substr(i, k - i);
    const bool run = equalsLower(keyword, "run");
    // COPY and ADD go on because they may carry heredocs, whose lines would otherwise be read as
    // instructions.
    if (!run && !equalsLower(keyword, "copy") && !equalsLower(keyword, "add")) return next;
    // Flags of the instruction: --mount=..., --network=...
    for (;;) {
      while (k < s.size() && isBlank(s[k])) ++k;
      if (!s.substr(k).starts_with("--")) break;
      while (k < s.size() && !isBlank(s[k])) ++k;
    }
    const size_t bodyStart = k;
    const size_t instructionLine = lines_.LineOf(logical.at.empty() ? at : logical.at[i]);
    // A body that starts with a bracket but is not a JSON array, such as the shell test "[ -f x ]
    // && ...", falls through to the shell form.
    if (run && s.substr(bodyStart).starts_with('[')) {
      std::vector<JsonElement> elements;
      if (readJsonArray(s.substr(bodyStart), elements)) {
        ExecForm(logical, bodyStart, elements);
        return next;
      }
    }
    Tokens tokens = tokenize(s.substr(bodyStart));
    if (tokens.unclosed) {
      // The tokenizer saw only the body, so its position is shifted by bodyStart before the
      // lookup. For COPY and ADD an unclosed quote is no error.
      if (run) Fail(lines_.LineOf(logical.at[bodyStart + *tokens.unclosed]), "unclosed quotation in RUN");
      return next;
    }
    // Heredoc bodies follow the instruction's line, one after another.
    std::vector<std::pair<size_t, size_t>> bodies;
    // next lies after the last continuation line, so the first body starts there and each later
    // one where the previous ended.
    size_t after = next;
    for (size_t h = 0; h < tokens.heredocs.size(); ++h) {
      const bool stripTabs = HeredocStripsTabs(tokens, h);
      const size_t bodyBegin = after;
      bool closed = false;
      while (after < text_.size()) {
        size_t lineNext = 0;
        std::string_view l = lineText(text_, after, lineNext);
        if (stripTabs)
          while (l.starts_with('\t')) l.remove_prefix(1);
        const size_t lineBegin = after;
        after = lineNext;
        // The whole line must equal the delimiter; for "<<-" its leading tabs are gone by now. The
        // recorded body stops before this line and keeps its own tabs.
        if (l == tokens.heredocs[h]) {
          bodies.emplace_back(bodyBegin, lineBegin);
          closed = true;
          break;
        }
      }
      if (!closed) {
        if (run) Fail(instructionLine, "unterminated heredoc in RUN");
        // The search has used up the rest of the file, so no instruction can follow.
        return text_.size();
      }
    }
    if (!run) return after;
    for (Token& t : tokens.tokens) {
      // Makes the positions index logical.at, as readCommand expects; until now they counted from
      // bodyStart.
      t.begin += bodyStart;
      t.end += bodyStart;
    }
    const std::vector<CommandWords> commands = simpleCommands(tokens.tokens);
    // "RUN <<EOF" and "RUN bash <<EOF": the first body is the script.
    const bool bodyIsScript = !bodies.empty() && commands.size() == 1 &&
                              (commands[0].empty() || (commands[0].size() == 1 && IsShell(commands[0][0]->word)));
    // Otherwise the bodies are data for a command, as in "RUN cat <<EOF >f", and only the
    // instruction's own commands are read.
    if (!bodyIsScript) {
      for (const CommandWords& c : commands) readCommand(c, logical.at, text_, false, escape_, lines_, reading_.installs);
      return after;
    }
    Logical script;
    // One unbroken range with its line ends, so each newline in the script separates commands.
    script.Add(text_, bodies[0].first, bodies[0].second);
    Tokens body = tokenize(script.text);
    if (body.unclosed) {
      Fail(lines_.LineOf(script.at[*body.unclosed]), "unclosed quotation in RUN");
      return after;
    }
    for (const CommandWords& c : simpleCommands(body.tokens)) readCommand(c, script.at, text_, false, '\\', lines_, reading_.installs);
    return after;
  }

  static bool IsShell(std::string_view w) {
    const std::string_view p = baseProgram(w);
    return p == "sh" || p == "bash" || p == "dash";
  }

  // Whether the h-th heredoc was opened with "<<-".
  static bool HeredocStripsTabs(const Tokens& tokens, size_t h) {
    // Counts heredoc operators only, which stand in the same order as the recorded delimiters.
    size_t seen = 0;
    for (const Token& t : tokens.tokens) {
      if (t.kind != Token::kHeredoc) continue;
      if (seen++ == h) return t.word == "<<-";
    }
    return false;
  }

  void ExecForm(const Logical& logical, size_t bodyStart, const std::vector<JsonElement>& elements) {
    std::vector<Token> tokens;
    for (const JsonElement& e : elements) {
      // The range includes the quotes, so an operand's end, where another would be appended, lies
      // after the closing quote.
      Token t{Token::kWord, bodyStart + e.begin, bodyStart + e.end, e.text, true};
      if (e.text.find_first_of("*?[$") != std::string::npos) t.literal = false;
      tokens.push_back(std::move(t));
    }
    CommandWords words;
    // Pointers are taken only once tokens is full, because growing the vector could move its
    // elements.
    for (const Token& t : tokens) words.push_back(&t);
    readCommand(words, logical.at, text_, true, escape_, lines_, reading_.installs);
  }

  void Fail(size_t line, std::string message) {
    // Keeps the first error; a later one does not replace it.
    if (!reading_.error) reading_.error = DockerfileError{line, std::move(message)};
  }

  std::string_view text_;
  Lines lines_;
  char escape_;
  DockerfileReading reading_;
};

}  // namespace

DockerfileReading ReadDockerfile(std::string_view text) { return Reader(text).Read(); }

}  // namespace brimlet
