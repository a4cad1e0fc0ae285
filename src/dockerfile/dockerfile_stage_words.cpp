// The stage reader's instructions and words: every instruction's logical
// line with its heredoc bodies, and the expansion of a word with the ARGs and
// ENVs in scope, each byte's place in the file kept, so that a default's
// names and a stamp can be found again in the file's own bytes.
#include <cctype>

#include "dockerfile_stage_internal.h"

namespace brimlet::stage {

namespace {

using dockerfile::IsBlank;
using dockerfile::Lines;
using dockerfile::LineText;
using dockerfile::LowerAscii;
using dockerfile::Token;
using dockerfile::TrimBlanks;

std::string lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(LowerAscii(c));
  return out;
}

// The escape character of the parser directives at the top of the file.
char readEscape(std::string_view text) {
  // Directives end at the first line that is not a comment of the form key=value: an instruction,
  // an empty line or prose such as "# see a = b", whose key "see a" holds a blank. A later valid
  // escape directive overrides an earlier one.
  char escape = '\\';
  size_t at = 0;
  while (at < text.size()) {
    size_t next = 0;
    std::string_view line = TrimBlanks(LineText(text, at, next));
    if (!line.starts_with('#')) break;
    line = TrimBlanks(line.substr(1));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) break;
    const std::string_view key = TrimBlanks(line.substr(0, eq));
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) break;
    if (lower(key) == "escape") {
      const std::string_view value = TrimBlanks(line.substr(eq + 1));
      if (value == "`" || value == "\\") escape = value[0];
    }
    at = next;
  }
  return escape;
}

// The cast matters because isalpha and isalnum are undefined for a negative char. A digit cannot
// begin a name, so "$1" is not looked up as a variable.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The index after the group opened at s[i] ("${", "$(" or '`'), or to when it
// never closes before to.
size_t groupEnd(std::string_view s, size_t i, size_t to) {
  if (s[i] == '`') {
    for (size_t j = i + 1; j < to; ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '`') {
        return j + 1;
      }
    }
    return to;
  }
  const char open = s[i + 1];
  const char close = open == '{' ? '}' : ')';
  // The scan starts on the opening bracket itself, which brings depth to 1. In "${A:-${B}}" the
  // inner brace makes it 2, index 8 brings it back to 1 and index 9 to 0, so the result is 10.
  int depth = 0;
  for (size_t j = i + 1; j < to; ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '\'' && open == '(') {
      // A parenthesis in single quotes, as in $(echo ')'), must not change the depth.
      const size_t q = s.find('\'', j + 1);
      if (q == std::string_view::npos || q >= to) return to;
      j = q;
    } else if (s[j] == open) {
      ++depth;
    } else if (s[j] == close && --depth == 0) {
      return j + 1;
    }
  }
  return to;
}

// Declared ahead because it and expandBraces call each other: the word in ${A:-${B}} is expanded
// in its turn.
void expandInto(std::string_view s, const std::vector<size_t>& at, size_t from, size_t to, const Scope& scope,
                Quoting quoting, Expanded& out);

// ${NAME}, ${NAME:-word}, ${NAME-word}, ${NAME:+word}, ${NAME+word} (and
// := as :-); any other form is left unread.
void expandBraces(std::string_view s, const std::vector<size_t>& at, size_t from, size_t to, const Scope& scope,
                  Quoting quoting, Expanded& out) {
  // from is just past the "${" and to is the index of the closing brace. Forms such as ${#A} or
  // ${1} begin with no name and are marked unread.
  size_t i = from;
  if (i >= to || !isNameStart(s[i])) {
    out.unread = true;
    return;
  }
  while (i < to && isNameChar(s[i])) ++i;
  const std::string name(s.substr(from, i - from));
  const Variable* v = scope.Find(name);
  // A variable in scope without a value counts as unset, just like one that is not found.
  const bool set = v != nullptr && v->hasValue;
  const bool nonEmpty = set && !v->value.text.empty();
  if (i == to) {
    if (set) {
      out.AppendExpanded(v->value);
    } else {
      out.missing.push_back(name);
    }
    return;
  }
  const bool colon = s[i] == ':';
  if (colon) ++i;
  if (i >= to || (s[i] != '-' && s[i] != '+' && s[i] != '=')) {
    out.unread = true;
    return;
  }
  const bool alternative = s[i] == '+';
  // With the colon an empty value counts as absent: for A set to "", ${A:-x} gives x and ${A-x}
  // gives the empty value.
  const bool present = colon ? nonEmpty : set;
  ++i;
  if (alternative) {
    if (present) expandInto(s, at, i, to, scope, quoting, out);
  } else if (present) {
    out.AppendExpanded(v->value);
  } else {
    // The word is expanded where it stands, so its bytes keep their places through at. The name is
    // not added to missing, and an "=" form stores nothing in scope.
    expandInto(s, at, i, to, scope, quoting, out);
  }
}

// Walks s[from, to) and appends each literal byte with its own entry of at, which must cover that
// range. What cannot be evaluated sets out.unread and is skipped, and the rest is still expanded.
void expandInto(std::string_view s, const std::vector<size_t>& at, size_t from, size_t to, const Scope& scope,
                Quoting quoting, Expanded& out) {
  bool inDouble = false;
  size_t i = from;
  while (i < to) {
    const char c = s[i];
    if (quoting == Quoting::kShell && !inDouble && c == '\'') {
      size_t q = s.find('\'', i + 1);
      if (q == std::string_view::npos || q > to) q = to;
      // One byte at a time, because a joined continuation can leave neighbouring bytes of s apart
      // in the file.
      for (size_t k = i + 1; k < q; ++k) out.Append(s.substr(k, 1), at[k]);
      i = q + 1;
      continue;
    }
    if (quoting == Quoting::kShell && c == '"') {
      inDouble = !inDouble;
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < to) {
      // Outside quotes a backslash gives way to whatever follows it. In double quotes or a heredoc
      // that holds only before a special character: \$ becomes $, while \n stays two characters.
      // \" loses its backslash in double quotes but not in a heredoc.
      const bool quoted = inDouble || quoting == Quoting::kHeredoc;
      const std::string_view special = inDouble ? "$`\"\\" : "$`\\";
      if (!quoted || special.find(s[i + 1]) != std::string_view::npos) {
        out.Append(s.substr(i + 1, 1), at[i + 1]);
        i += 2;
        continue;
      }
    }
    if (c == '`' || (c == '$' && i + 1 < to && s[i + 1] == '(')) {
      out.unread = true;
      i = groupEnd(s, i, to);
      continue;
    }
    if (c == '$' && i + 1 < to && s[i + 1] == '{') {
      const size_t end = groupEnd(s, i, to);
      // groupEnd returns to both for a group closing on the last byte and for an unclosed one, so
      // the last byte is checked: "${A}" passes, "${A" is unread.
      if (end == to && s[to - 1] != '}') {
        out.unread = true;
        i = to;
        continue;
      }
      expandBraces(s, at, i + 2, end - 1, scope, quoting, out);
      i = end;
      continue;
    }
    if (c == '$' && i + 1 < to && isNameStart(s[i + 1])) {
      size_t j = i + 1;
      while (j < to && isNameChar(s[j])) ++j;
      const std::string name(s.substr(i + 1, j - i - 1));
      const Variable* v = scope.Find(name);
      if (v != nullptr && v->hasValue) {
        out.AppendExpanded(v->value);
      } else {
        out.missing.push_back(name);
      }
      i = j;
      continue;
    }
    // Parameters such as $1, $@ or $? get their values only when the shell runs. A dollar that no
    // branch takes is kept as it is.
    if (c == '$' && i + 1 < to && std::string_view("0123456789@*#?$!-").find(s[i + 1]) != std::string_view::npos) {
      out.unread = true;
      i += 2;
      continue;
    }
    out.Append(s.substr(i, 1), at[i]);
    ++i;
  }
}

}  // namespace

Expanded Expand(std::string_view s, const std::vector<size_t>& at, size_t from, size_t to, const Scope& scope,
                Quoting quoting) {
  Expanded out;
  expandInto(s, at, from, std::min(to, s.size()), scope, quoting, out);
  return out;
}

std::pair<size_t, size_t> NextWord(std::string_view s, size_t i) {
  while (i < s.size() && (IsBlank(s[i]) || s[i] == '\n')) ++i;
  // The range keeps its quotes, which Expand removes. For "a 'b c'd" and i = 1 the quoted blank
  // does not end the word, and the result is {2, 8}.
  const size_t begin = i;
  while (i < s.size() && !IsBlank(s[i]) && s[i] != '\n') {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      const size_t q = s.find('\'', i + 1);
      i = q == std::string_view::npos ? s.size() : q + 1;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      i = j + 1;
    } else if (c == '`' || (c == '$' && i + 1 < s.size() && (s[i + 1] == '{' || s[i + 1] == '('))) {
      i = groupEnd(s, i, s.size());
    } else {
      ++i;
    }
  }
  // A trailing backslash or an unclosed double quote can carry i past the end.
  return {begin, std::min(i, s.size())};
}

Instructions ReadInstructions(std::string_view file, const Lines& lines) {
  Instructions out;
  out.escape = readEscape(file);
  size_t at = 0;
  while (at < file.size()) {
    size_t next = 0;
    const std::string_view first = TrimBlanks(LineText(file, at, next));
    if (first.empty() || first.starts_with('#')) {
      at = next;
      continue;
    }
    // The logical line: continuations joined, comment and empty lines inside dropped.
    Instruction in;
    dockerfile::LogicalLine line = dockerfile::ReadLogicalLine(file, at, out.escape);
    const std::string logical = std::move(line.text);
    const std::vector<size_t> offsets = std::move(line.at);
    next = line.next;
    at = line.last;
    size_t i = 0;
    while (i < logical.size() && IsBlank(logical[i])) ++i;
    size_t k = i;
    while (k < logical.size() && !IsBlank(logical[k])) ++k;
    in.keyword = lower(std::string_view(logical).substr(i, k - i));
    // A line of blanks and a continuation into nothing has no word: its
    // line is where it begins.
    in.line = lines.LineOf(i < offsets.size() ? offsets[i] : at);
    while (k < logical.size() && IsBlank(logical[k])) ++k;
    in.text = logical.substr(k);
    // Cut at the same k as the text, so that in.at[n] stays the place in the file of in.text[n].
    in.at.assign(offsets.begin() + static_cast<std::ptrdiff_t>(k), offsets.end());
    size_t after = next;
    if (in.keyword == "run" || in.keyword == "copy" || in.keyword == "add") {
      // Heredoc bodies follow the instruction's line, one after another.
      const dockerfile::Tokens tokens = dockerfile::TokenizeShell(in.text);
      size_t h = 0;
      for (size_t t = 0; !tokens.unclosed && t < tokens.tokens.size(); ++t) {
        const Token& op = tokens.tokens[t];
        if (op.kind != Token::kHeredoc || h >= tokens.heredocs.size()) continue;
        const std::string& delimiter = tokens.heredocs[h++].delimiter;
        bool quoted = false;
        if (t + 1 < tokens.tokens.size()) {
          const Token& w = tokens.tokens[t + 1];
          // A quote or backslash in the delimiter's word, as in <<'EOF' or <<\EOF, means that the
          // body is not expanded.
          quoted = in.text.substr(w.begin, w.end - w.begin).find_first_of("'\"\\") != std::string::npos;
        }
        const size_t bodyBegin = after;
        bool closed = false;
        while (after < file.size()) {
          size_t lineNext = 0;
          std::string_view l = LineText(file, after, lineNext);
          // Tabs are dropped only to compare the line with the delimiter; the recorded body keeps
          // them.
          if (op.word == "<<-")
            while (l.starts_with('\t')) l.remove_prefix(1);
          const size_t lineBegin = after;
          after = lineNext;
          if (l == delimiter) {
            // The range leaves out the delimiter's line: for "RUN <<EOF\na\nEOF\n" it is {10, 12}.
            // bodies and bodyExpands share their index.
            in.bodies.emplace_back(bodyBegin, lineBegin);
            in.bodyExpands.push_back(!quoted);
            closed = true;
            break;
          }
        }
        // The search has used up the file, so this heredoc gets no body and no later one can have
        // any.
        if (!closed) break;
      }
    }
    in.lastLine = lines.LineOf(after == 0 ? 0 : after - 1);
    out.instructions.push_back(std::move(in));
    // Continuing after the bodies keeps a body line such as "RUN x" from being read as an
    // instruction.
    at = after;
  }
  return out;
}

}  // namespace brimlet::stage
