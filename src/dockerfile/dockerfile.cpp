// The Dockerfile reader's instructions: the escape directive (after a byte
// order mark), logical lines joined from continuations, heredoc bodies, RUN
// and ONBUILD RUN, and RUN's exec form; the shell text goes to the
// tokenizer, each command to the command reader.
#include "dockerfile.h"

#include <algorithm>
#include <utility>

#include "dockerfile_internal.h"

namespace brimlet {

namespace {

using dockerfile::Bodies;
using dockerfile::ByteOrigin;
using dockerfile::Found;
using dockerfile::IsBlank;
using dockerfile::IsShellScript;
using dockerfile::Level;
using dockerfile::Lines;
using dockerfile::LineText;
using dockerfile::LowerAscii;
using dockerfile::ReadCommand;
using dockerfile::ReadScript;
using dockerfile::SimpleCommand;
using dockerfile::SimpleCommands;
using dockerfile::Token;
using dockerfile::TokenizeShell;
using dockerfile::Tokens;
using dockerfile::TrimBlanks;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool equalsLower(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (LowerAscii(s[i]) != lowerWord[i]) return false;
  return true;
}

// Text as the shell or the exec form reads it, with the file offset of each
// of its bytes: a continued instruction is one line without its escapes.
struct Logical {
  std::string text;
  std::vector<size_t> at;
  void Add(std::string_view file, size_t from, size_t to) {
    text.append(file.substr(from, to - from));
    for (size_t i = from; i < to; ++i) at.push_back(i);
  }
};

// The exec form's JSON array of strings: each element's text and its
// range in s; false when s is not such an array.
struct JsonElement {
  size_t begin, end;
  std::string text;
  std::vector<ByteOrigin> origin;  // each byte's character or escape in s
};

bool readJsonArray(std::string_view s, std::vector<JsonElement>& out) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  ws();
  if (i < s.size() && s[i] == ']') {
    ++i;
    ws();
    return i == s.size();
  }
  for (;;) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    JsonElement e{i, 0, "", {}};
    for (++i;; ++i) {
      if (i >= s.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c < 0x20) return false;
      const size_t from = i;
      // Each byte added below comes from the bytes [from, i + 1).
      struct Mark {
        JsonElement& e;
        size_t from;
        size_t& i;
        size_t size;
        ~Mark() {
          for (size_t k = size; k < e.text.size(); ++k) e.origin.push_back(ByteOrigin{from, i + 1, 0, false});
        }
      } mark{e, from, i, e.text.size()};
      if (c != '\\') {
        e.text.push_back(static_cast<char>(c));
        continue;
      }
      if (++i >= s.size()) return false;
      switch (s[i]) {
        case '"':
        case '\\':
        case '/':
          e.text.push_back(s[i]);
          break;
        case 'b':
          e.text.push_back('\b');
          break;
        case 'f':
          e.text.push_back('\f');
          break;
        case 'n':
          e.text.push_back('\n');
          break;
        case 'r':
          e.text.push_back('\r');
          break;
        case 't':
          e.text.push_back('\t');
          break;
        case 'u': {
          if (i + 4 >= s.size()) return false;
          unsigned v = 0;
          for (size_t k = 1; k <= 4; ++k) {
            const char h = s[i + k];
            v <<= 4;
            if (h >= '0' && h <= '9')
              v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              v |= static_cast<unsigned>(h - 'A' + 10);
            else
              return false;
          }
          i += 4;
          // Only the text of package names matters: other characters stand as '?'.
          e.text.push_back(v < 0x80 ? static_cast<char>(v) : '?');
          break;
        }
        default:
          return false;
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

// The escape character of the parser directives at the top of the file.
char readEscape(std::string_view text) {
  char escape = '\\';
  size_t at = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (at < text.size()) {
    size_t next = 0;
    std::string_view line = TrimBlanks(LineText(text, at, next));
    if (!line.starts_with('#')) break;
    line = TrimBlanks(line.substr(1));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) break;
    const std::string_view key = TrimBlanks(line.substr(0, eq));
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) break;
    if (equalsLower(key, "escape")) {
      const std::string_view value = TrimBlanks(line.substr(eq + 1));
      if (value == "`") escape = '`';
      if (value == "\\") escape = '\\';
    }
    at = next;
  }
  return escape;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), lines_(text), escape_(readEscape(text)) {}

  DockerfileReading Read() {
    // A byte order mark is no part of the first line.
    size_t at = text_.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    while (at < text_.size() && !reading_.error) {
      size_t next = 0;
      const std::string_view line = TrimBlanks(LineText(text_, at, next));
      if (line.empty() || line.starts_with('#')) {
        at = next;
        continue;
      }
      at = Instruction(at);
    }
    // Commands in here-documents are read with the line that opens them.
    std::stable_sort(reading_.installs.begin(), reading_.installs.end(),
                     [](const DockerInstall& a, const DockerInstall& b) { return a.at < b.at; });
    std::stable_sort(reading_.unread.begin(), reading_.unread.end(),
                     [](const DockerUnread& a, const DockerUnread& b) { return a.line < b.line; });
    return std::move(reading_);
  }

 private:
  // Reads the instruction that begins at the line at, with its continuation
  // lines and heredoc bodies; returns where the next line begins.
  size_t Instruction(size_t at) {
    dockerfile::LogicalLine read = dockerfile::ReadLogicalLine(text_, at, escape_);
    Logical logical{std::move(read.text), std::move(read.at)};
    const size_t next = read.next;
    at = read.last;
    const std::string_view s = logical.text;
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t k = i;
    while (k < s.size() && !IsBlank(s[k])) ++k;
    std::string_view keyword = s.substr(i, k - i);
    if (equalsLower(keyword, "onbuild")) {
      // ONBUILD RUN runs in the images built from this one.
      i = k;
      while (i < s.size() && IsBlank(s[i])) ++i;
      k = i;
      while (k < s.size() && !IsBlank(s[k])) ++k;
      keyword = s.substr(i, k - i);
    }
    const bool run = equalsLower(keyword, "run");
    if (!run && !equalsLower(keyword, "copy") && !equalsLower(keyword, "add")) return next;
    // Flags of the instruction: --mount=..., --network=...
    for (;;) {
      while (k < s.size() && IsBlank(s[k])) ++k;
      if (!s.substr(k).starts_with("--")) break;
      while (k < s.size() && !IsBlank(s[k])) ++k;
    }
    const size_t bodyStart = k;
    const size_t instructionLine = lines_.LineOf(logical.at.empty() ? at : logical.at[i]);
    Found found{text_, lines_, escape_, reading_.installs, reading_.unread};
    if (run && s.substr(bodyStart).starts_with('[')) {
      std::vector<JsonElement> elements;
      if (readJsonArray(s.substr(bodyStart), elements)) {
        ExecForm(logical, bodyStart, elements, found);
        return next;
      }
    }
    const Tokens tokens = TokenizeShell(s.substr(bodyStart));
    if (tokens.unclosed) {
      if (run) Fail(lines_.LineOf(logical.at[bodyStart + *tokens.unclosed]), "unclosed quotation in RUN");
      return next;
    }
    // Heredoc bodies follow the instruction's line, one after another.
    std::vector<Logical> bodies;
    size_t after = next;
    for (const dockerfile::Heredoc& doc : tokens.heredocs) {
      Logical body;
      bool closed = false;
      while (after < text_.size()) {
        size_t lineNext = 0;
        std::string_view l = LineText(text_, after, lineNext);
        if (doc.stripTabs)
          while (l.starts_with('\t')) l.remove_prefix(1);
        const size_t lineBegin = after;
        after = lineNext;
        if (l == doc.delimiter) {
          closed = true;
          break;
        }
        body.Add(text_, lineBegin, lineNext);
      }
      if (!closed) {
        if (run) Fail(instructionLine, "unterminated heredoc in RUN");
        return text_.size();
      }
      bodies.push_back(std::move(body));
    }
    if (!run) return after;
    const std::vector<size_t> at0(logical.at.begin() + static_cast<std::ptrdiff_t>(bodyStart), logical.at.end());
    const Level line{nullptr, &at0, nullptr, s.substr(bodyStart), escape_};
    std::vector<Level> levels;
    levels.reserve(bodies.size());
    for (const Logical& b : bodies) levels.push_back(Level{nullptr, &b.at, nullptr, b.text, '\\'});
    // "RUN <<EOF" alone runs the body as the script (or, with "#!", as the
    // program it names); any other heredoc goes to the shell with the line.
    if (!levels.empty() && isBareHeredoc(s.substr(bodyStart))) {
      if (!IsShellScript(bodies[0].text)) return after;
      if (auto unclosed = ReadScript(levels[0], found, 0))
        Fail(lines_.LineOf(bodies[0].at[*unclosed]), "unclosed quotation in RUN");
      return after;
    }
    Bodies shown;
    for (const Level& l : levels) shown.push_back(&l);
    for (const SimpleCommand& c : SimpleCommands(tokens)) ReadCommand(line, c, shown, false, found, 0);
    return after;
  }

  // Whether a RUN's command is one here-document and nothing else: "<<EOF",
  // "<<-EOF". "<<A <<B" or "<<EOF python3" go to the shell as they stand.
  static bool isBareHeredoc(std::string_view command) {
    command = TrimBlanks(command);
    size_t i = 0;
    while (i < command.size() && command[i] >= '0' && command[i] <= '9') ++i;
    if (!command.substr(i).starts_with("<<")) return false;
    const std::string_view word = command.substr(i + 2);
    return word.find_first_of("< \t") == std::string_view::npos;
  }

  void ExecForm(const Logical& logical, size_t bodyStart, const std::vector<JsonElement>& elements, Found& found) {
    std::vector<Token> tokens;
    for (const JsonElement& e : elements) {
      Token t{Token::kWord, bodyStart + e.begin, bodyStart + e.end, e.text, true, {}};
      // Piece 1, as the tokenizer numbers a quoted piece: the bytes stand
      // inside the JSON string's quotes.
      for (const ByteOrigin& o : e.origin)
        t.origin.push_back(ByteOrigin{bodyStart + o.from, bodyStart + o.to, 1, false});
      if (e.text.find_first_of("*?[$") != std::string::npos) t.literal = false;
      tokens.push_back(std::move(t));
    }
    SimpleCommand command;
    for (const Token& t : tokens) command.words.push_back(&t);
    const Level line{nullptr, &logical.at, nullptr, logical.text, escape_};
    ReadCommand(line, command, {}, true, found, 0);
  }

  void Fail(size_t line, std::string message) {
    if (!reading_.error) reading_.error = DockerfileError{line, std::move(message)};
  }

  std::string_view text_;
  Lines lines_;
  char escape_;
  DockerfileReading reading_;
};

}  // namespace

DockerfileReading ReadDockerfile(std::string_view text) { return Reader(text).Read(); }

namespace dockerfile {

std::string_view LineText(std::string_view text, size_t start, size_t& next) {
  size_t end = text.find('\n', start);
  next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

LogicalLine ReadLogicalLine(std::string_view file, size_t start, char escape) {
  LogicalLine line;
  size_t at = start;
  bool first = true;
  for (;;) {
    const std::string_view whole = LineText(file, at, line.next);
    const std::string_view trimmed = TrimBlanks(whole);
    if (!first && (trimmed.empty() || trimmed.starts_with('#'))) {
      // Comment and empty lines inside a continued instruction are dropped.
      if (line.next >= file.size()) break;
      at = line.next;
      continue;
    }
    first = false;
    std::string_view content = whole;
    while (!content.empty() && (content.back() == ' ' || content.back() == '\t')) content.remove_suffix(1);
    const size_t from = static_cast<size_t>(whole.data() - file.data());
    const bool continued = !content.empty() && content.back() == escape;
    const size_t to = from + (continued ? content.size() - 1 : whole.size());
    line.text.append(file.substr(from, to - from));
    for (size_t k = from; k < to; ++k) line.at.push_back(k);
    if (!continued) break;
    at = line.next;
    if (at >= file.size()) break;
  }
  line.last = at;
  return line;
}

}  // namespace dockerfile

}  // namespace brimlet
