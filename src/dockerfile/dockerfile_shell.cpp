// The shell-word tokenizer of the Dockerfile reader: RUN's shell text cut
// into words, operators and redirections, and into simple commands.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "dockerfile_internal.h"

namespace brimlet::dockerfile {

namespace {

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

namespace {

// The end of an arithmetic command "((...))" that opens at s[i], or npos
// when the parentheses are two subshells instead.
size_t arithmeticEnd(std::string_view s, size_t i) {
  int depth = 0;
  for (size_t j = i + 2; j < s.size(); ++j) {
    if (s[j] == '(') {
      ++depth;
    } else if (s[j] == ')') {
      if (depth > 0) {
        --depth;
      } else {
        return j + 1 < s.size() && s[j + 1] == ')' ? j + 2 : std::string_view::npos;
      }
    } else if (s[j] == '\n') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Appends the bytes [from, to) of s to a word, each its own origin.
void appendRaw(Token& word, std::string_view s, size_t from, size_t to, size_t piece, bool expanded) {
  for (size_t k = from; k < to; ++k) {
    word.word.push_back(s[k]);
    word.origin.push_back(ByteOrigin{k, k + 1, piece, expanded});
  }
}

// Skips the bodies of the here-documents opened on the line that ends at
// s[i] ('\n'); returns where the next line of commands begins.
size_t skipBodies(std::string_view s, size_t i, Tokens& out, size_t pendingFrom) {
  size_t at = i + 1;
  for (size_t h = pendingFrom; h < out.heredocs.size(); ++h) {
    Heredoc& doc = out.heredocs[h];
    const size_t bodyBegin = at;
    size_t bodyEnd = s.size();
    while (at < s.size()) {
      size_t lineEnd = s.find('\n', at);
      if (lineEnd == std::string_view::npos) lineEnd = s.size();
      std::string_view l = s.substr(at, lineEnd - at);
      if (doc.stripTabs)
        while (l.starts_with('\t')) l.remove_prefix(1);
      const size_t lineBegin = at;
      at = lineEnd < s.size() ? lineEnd + 1 : s.size();
      if (l == doc.delimiter) {
        bodyEnd = lineBegin;
        break;
      }
    }
    doc.body = std::pair<size_t, size_t>{bodyBegin, std::min(bodyEnd, s.size())};
  }
  return at;
}

}  // namespace

Tokens TokenizeShell(std::string_view s) {
  Tokens out;
  size_t i = 0;
  bool heredocNext = false;
  size_t pending = 0;  // the first heredoc whose body has not been met
  while (i < s.size()) {
    const char c = s[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < s.size() &&
        (s[i + 1] == '\n' || (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n'))) {
      i += s[i + 1] == '\n' ? 2 : 3;
      continue;
    }
    if (c == '\n') {
      out.tokens.push_back(Token{Token::kNewline, i, i + 1, "\n", true, {}});
      if (pending < out.heredocs.size()) {
        i = skipBodies(s, i, out, pending);
        pending = out.heredocs.size();
      } else {
        ++i;
      }
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    // After "<<" a "((" is no command: the delimiter's place holds an
    // operator, which the shell refuses, and no here-document is read.
    if (c == '(' && !heredocNext && i + 1 < s.size() && s[i + 1] == '(') {
      // An arithmetic command: its "<<" is a shift, not a here-document.
      // It is a command of its own, never a word of another: after
      // "apt-get install" the shell refuses it, and an operand added after
      // the last word must not land between it and what follows (a "#"
      // right after "))" begins a comment, right after a word it does not).
      if (const size_t e = arithmeticEnd(s, i); e != std::string_view::npos) {
        out.tokens.push_back(Token{Token::kOperator, i, e, std::string(s.substr(i, e - i)), false, {}});
        i = e;
        continue;
      }
    }
    if (isOperatorChar(c)) {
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
      out.tokens.push_back(Token{redirect ? (heredoc ? Token::kHeredoc : Token::kRedirect) : Token::kOperator,
                                 i,
                                 i + op.size(),
                                 std::string(op),
                                 true,
                                 {}});
      heredocNext = heredoc;
      i += op.size();
      continue;
    }
    // A word: unquoted characters, quoted parts and expansions up to a blank or an operator.
    Token word{Token::kWord, i, i, "", true, {}};
    size_t piece = 0;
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
        word.origin.push_back(ByteOrigin{i, i + 2, piece, false});
        i += 2;
      } else if (d == '\'') {
        const size_t q = s.find('\'', i + 1);
        if (q == std::string_view::npos) {
          out.unclosed = i;
          return out;
        }
        appendRaw(word, s, i + 1, q, ++piece, false);
        ++piece;
        i = q + 1;
      } else if (d == '"') {
        ++piece;
        size_t j = i + 1;
        for (; j < s.size() && s[j] != '"'; ++j) {
          if (s[j] == '\\' && j + 1 < s.size() &&
              std::string_view("$`\"\\\n").find(s[j + 1]) != std::string_view::npos) {
            ++j;
            if (s[j] != '\n') {
              word.word.push_back(s[j]);
              word.origin.push_back(ByteOrigin{j - 1, j + 1, piece, false});
            }
          } else if (s[j] == '$' || s[j] == '`') {
            const size_t e = skipExpansion(s, j);
            if (e == std::string_view::npos) {
              out.unclosed = j;
              return out;
            }
            if (e > j + 1) word.literal = false;
            appendRaw(word, s, j, e, piece, e > j + 1);
            j = e - 1;
          } else {
            appendRaw(word, s, j, j + 1, piece, false);
          }
        }
        if (j >= s.size()) {
          out.unclosed = i;
          return out;
        }
        ++piece;
        i = j + 1;
      } else if (d == '$' || d == '`') {
        const size_t e = skipExpansion(s, i);
        if (e == std::string_view::npos) {
          out.unclosed = i;
          return out;
        }
        if (e > i + 1) word.literal = false;
        appendRaw(word, s, i, e, piece, e > i + 1);
        i = e;
      } else {
        appendRaw(word, s, i, i + 1, piece, false);
        ++i;
      }
    }
    // A line continuation the word ends with is none of its bytes: an
    // operand added after the word goes before it, not at the start of the
    // next line (where it would spoil a here-document's delimiter line).
    word.end = i;
    while (word.end >= word.begin + 2 && s[word.end - 1] == '\n' && s[word.end - 2] == '\\') word.end -= 2;
    if (word.word.find_first_of("*?[") != std::string::npos) word.literal = false;
    // A number right before a redirection is its file descriptor.
    if (i < s.size() && (s[i] == '<' || s[i] == '>') && word.end > word.begin &&
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(word.begin),
                    s.begin() + static_cast<std::ptrdiff_t>(word.end), [](char x) { return x >= '0' && x <= '9'; }))
      continue;
    if (heredocNext) {
      const Token& op = out.tokens.back();
      out.heredocs.push_back(Heredoc{word.word, op.word == "<<-", out.tokens.size() - 1, std::nullopt});
    }
    heredocNext = false;
    out.tokens.push_back(std::move(word));
  }
  return out;
}

std::vector<SimpleCommand> SimpleCommands(const Tokens& tokens) {
  std::vector<SimpleCommand> commands(1);
  size_t heredoc = 0;
  const std::vector<Token>& ts = tokens.tokens;
  for (size_t i = 0; i < ts.size(); ++i) {
    const Token& t = ts[i];
    if (t.kind == Token::kWord) {
      commands.back().words.push_back(&t);
    } else if (t.kind == Token::kRedirect || t.kind == Token::kHeredoc) {
      if (t.kind == Token::kHeredoc && heredoc < tokens.heredocs.size() && tokens.heredocs[heredoc].token == i)
        commands.back().heredocs.push_back(heredoc++);
      if (i + 1 < ts.size() && ts[i + 1].kind == Token::kWord) ++i;
    } else if (!commands.back().words.empty() || !commands.back().heredocs.empty()) {
      commands.emplace_back();
    }
  }
  return commands;
}

std::string_view BaseProgram(std::string_view w) {
  const size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool IsShellScript(std::string_view body) {
  if (!body.starts_with("#!")) return true;
  std::string_view line = body.substr(2, body.find('\n') == std::string_view::npos ? body.size() : body.find('\n') - 2);
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  std::string_view program = line.substr(0, std::min(line.find_first_of(" \t\r"), line.size()));
  std::string_view rest = line.substr(program.size());
  if (BaseProgram(program) == "env") {
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    program = rest.substr(0, std::min(rest.find_first_of(" \t\r"), rest.size()));
  }
  const std::string_view p = BaseProgram(program);
  return p == "sh" || p == "bash" || p == "dash" || p == "ash";
}

}  // namespace brimlet::dockerfile
