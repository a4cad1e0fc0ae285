// The shell-word tokenizer of the Dockerfile reader: RUN's shell text cut
// into words, operators and redirections, and into simple commands.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "dockerfile_internal.h"

namespace brimlet::dockerfile {

namespace {

// These characters end an unquoted word even without a blank, so "a&&b" gives three tokens.
bool isOperatorChar(char c) { return c == '&' || c == '|' || c == ';' || c == '<' || c == '>' || c == '(' || c == ')'; }

// Finds the end of the expansion or substitution opened at s[i] ('$' or
// '`'): the index after it, or npos when it never closes.
size_t skipExpansion(std::string_view s, size_t i) {
  if (s[i] == '`') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '`') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  // A result of i + 1 means a dollar sign that expands nothing; the tokenizer then leaves the word
  // literal.
  if (i + 1 >= s.size()) return i + 1;
  const char open = s[i + 1];
  if (open != '{' && open != '(') {
    size_t j = i + 1;
    // $NAME, $1, $@, $?, ...
    if (j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) != 0 || s[j] == '_')) {
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) != 0 || s[j] == '_')) ++j;
      return j;
    }
    if (j < s.size() && std::string_view("0123456789@*#?$!-").find(s[j]) != std::string_view::npos) return j + 1;
    return i + 1;  // a lone dollar sign
  }
  // The scan starts on the opening character itself, so depth is 1 after the first step. For
  // $((1+2)) it rises to 2 and reaches 0 at the second closing parenthesis. Quoted parts are
  // jumped over, so the parenthesis in $(echo ")") does not close the substitution.
  const char close = open == '{' ? '}' : ')';
  int depth = 0;
  for (size_t j = i + 1; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '\\') {
      ++j;
    } else if (c == '\'' && open == '(') {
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

}  // namespace

// Offsets in the tokens are relative to s. An unclosed quote or expansion returns at once with the
// tokens cut so far, so callers must look at unclosed before they use the tokens.
Tokens TokenizeShell(std::string_view s) {
  Tokens out;
  size_t i = 0;
  bool heredocNext = false;
  while (i < s.size()) {
    const char c = s[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    // Matters for heredoc scripts, which still hold their line ends; without it the newline would
    // end the command in the middle of its operands.
    if (c == '\\' && i + 1 < s.size() &&
        (s[i + 1] == '\n' || (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n'))) {
      i += s[i + 1] == '\n' ? 2 : 3;
      continue;
    }
    if (c == '\n') {
      out.tokens.push_back(Token{Token::kNewline, i, i + 1, "\n", true});
      ++i;
      continue;
    }
    // Reached only where a word could start, so the # in "a#b" stays part of its word. The newline
    // is left in place to end the command.
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (isOperatorChar(c)) {
      // Longer operators come before their own prefixes, because the first match wins: were "<<"
      // tried before "<<-", the text "<<-EOF" would give the delimiter "-EOF". Single characters
      // not listed, such as ; and (, keep the one-character default.
      static constexpr std::array<std::string_view, 16> kOps = {"<<<", "<<-", "&>>", "&&", "||", ";;", "<<", ">>",
                                                                "<&",  ">&",  "<>",  ">|", "&>", "|&", "<",  ">"};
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
      if (IsBlank(d) || d == '\n' || isOperatorChar(d)) break;
      if (d == '\\') {
        if (i + 1 >= s.size()) {
          ++i;
          break;
        }
        if (s[i + 1] == '\n') {
          i += 2;
          continue;
        }
        word.word.push_back(s[i + 1]);
        i += 2;
      } else if (d == '\'') {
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
          // Within double quotes a backslash escapes only these characters; before others it stays
          // in the word, so "\a" keeps both of its characters.
          if (s[j] == '\\' && j + 1 < s.size() &&
              std::string_view("$`\"\\\n").find(s[j + 1]) != std::string_view::npos) {
            ++j;
            if (s[j] != '\n') word.word.push_back(s[j]);
          } else if (s[j] == '$' || s[j] == '`') {
            // The expansion is taken whole, so the inner quotes of "$(echo "x")" do not end the
            // outer string.
            const size_t e = skipExpansion(s, j);
            if (e == std::string_view::npos) {
              out.unclosed = j;
              return out;
            }
            if (e > j + 1) word.literal = false;
            word.word.append(s.substr(j, e - j));
            // The loop's own increment then lands on e.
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
    // The range covers the quotes while the text does not: "a"=1 spans five bytes and reads as
    // a=1.
    word.end = i;
    // Tested after quote removal, so a quoted or escaped glob character also makes the word
    // non-literal.
    if (word.word.find_first_of("*?[") != std::string::npos) word.literal = false;
    // A number right before a redirection is its file descriptor.
    if (i < s.size() && (s[i] == '<' || s[i] == '>') && word.end > word.begin &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(word.begin),
                    s.begin() + static_cast<std::ptrdiff_t>(word.end), [](char x) { return x >= '0' && x <= '9'; }))
      continue;
    // The delimiter is stored without its quotes, so <<"EOF" is closed by a plain EOF line.
    if (heredocNext) out.heredocs.push_back(word.word);
    heredocNext = false;
    out.tokens.push_back(std::move(word));
  }
  return out;
}

// The commands point into tokens, which must outlive them and must not be resized meanwhile.
std::vector<CommandWords> SimpleCommands(const std::vector<Token>& tokens) {
  // Starting with one empty command means the result is never empty: a lone "<<EOF" gives one
  // command without words. A trailing operator likewise leaves an empty command at the end.
  std::vector<CommandWords> commands(1);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::kWord) {
      commands.back().push_back(&t);
    } else if (t.kind == Token::kRedirect || t.kind == Token::kHeredoc) {
      // Skips the target but does not end the command, so "install a > log b" keeps both a and b.
      // In "2>&1" the tokenizer has already dropped the 2, and the 1 is skipped here.
      if (i + 1 < tokens.size() && tokens[i + 1].kind == Token::kWord) ++i;
    } else if (!commands.back().empty()) {
      commands.emplace_back();
    }
  }
  return commands;
}

// "/usr/bin/apt-get" gives "apt-get"; a word that ends in a slash gives an empty name.
std::string_view BaseProgram(std::string_view w) {
  const size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

}  // namespace brimlet::dockerfile
