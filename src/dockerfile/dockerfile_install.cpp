// The command reader of the Dockerfile reader: of a simple command's words,
// the commands that run the next words as a command (sudo, env, nice,
// timeout, xargs, ...) are passed over with their options, a shell that runs
// a string (-c) or its standard input (a here-document) is read in turn, and
// an apt-get, apt or aptitude install gives its options, its operands and
// the layout that more operands would follow.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dockerfile_internal.h"

namespace brimlet::dockerfile {

namespace {

bool isAssignment(const Token& t) {
  const std::string& w = t.word;
  const size_t eq = w.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  if (!(std::isalpha(static_cast<unsigned char>(w[0])) != 0 || w[0] == '_')) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// Reserved words and the like that may stand before a command.
bool isKeyword(std::string_view w) {
  static constexpr std::array<std::string_view, 10> kWords = {"if",    "then",  "else", "elif", "do",
                                                              "while", "until", "!",    "{",    "time"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// A command that runs the words after its options (and after its own
// operands) as a command.
struct Prefix {
  std::string_view name;
  std::string_view shortArg;    // short options taking an argument
  std::string_view shortFlags;  // short options without one
  std::initializer_list<std::string_view> longArg;
  std::initializer_list<std::string_view> longFlags;  // also those whose argument comes only with '='
  std::string_view noRun;                             // short options with which it runs no command
  size_t operands = 0;                                // words of its own before the command
  bool assignments = false;                           // NAME=VALUE words before the command
  bool digits = false;                                // "-5" (nice's old form)
};

const Prefix* findPrefix(std::string_view program) {
  static const std::array<Prefix, 13> kPrefixes = {{
      {"sudo",
       "CDghprtTUu",
       "AbEeHiKklnPSsVvB",
       {"close-from", "chdir", "group", "host", "prompt", "chroot", "role", "type", "command-timeout", "other-user",
        "user"},
       {"askpass", "background", "bell", "preserve-env", "edit", "set-home", "login", "remove-timestamp",
        "reset-timestamp", "list", "non-interactive", "preserve-groups", "stdin", "shell", "version", "validate"},
       "eKlVv",
       0,
       true,
       false},
      {"env",
       "uC",
       "i0v",
       {"unset", "chdir"},
       {"ignore-environment", "null", "debug", "block-signal", "default-signal", "ignore-signal",
        "list-signal-handling"},
       "",
       0,
       true,
       false},
      {"nice", "n", "", {"adjustment"}, {}, "", 0, false, true},
      {"timeout",
       "ks",
       "v",
       {"kill-after", "signal"},
       {"preserve-status", "foreground", "verbose"},
       "",
       1,
       false,
       false},
      {"eatmydata", "", "", {}, {}, "", 0, false, false},
      {"nohup", "", "", {}, {}, "", 0, false, false},
      {"setsid", "", "cfw", {}, {"ctty", "fork", "wait"}, "", 0, false, false},
      {"stdbuf", "ioe", "", {"input", "output", "error"}, {}, "", 0, false, false},
      {"ionice", "cn", "t", {"class", "classdata"}, {"ignore"}, "", 0, false, false},
      {"chroot", "", "", {}, {"userspec", "groups", "skip-chdir"}, "", 1, false, false},
      {"xargs",
       "adEILnPs",
       "0oprtxeil",
       {"arg-file", "delimiter", "max-args", "max-procs", "max-chars", "process-slot-var"},
       {"null", "open-tty", "interactive", "no-run-if-empty", "verbose", "exit", "show-limits", "eof", "replace",
        "max-lines"},
       "",
       0,
       false,
       false},
      {"exec", "a", "cl", {}, {}, "", 0, false, false},
      {"command", "", "pvV", {}, {}, "vV", 0, false, false},
  }};
  for (const Prefix& p : kPrefixes)
    if (p.name == program) return &p;
  return nullptr;
}

bool contains(std::initializer_list<std::string_view> list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Where a prefix's options (and own operands) end: the index of the word
// that is its command; npos where an option cannot be followed (bad is its
// index), or where the prefix runs no command (bad stays npos).
size_t skipPrefix(const Prefix& p, const std::vector<const Token*>& words, size_t k, size_t& bad) {
  constexpr size_t npos = std::string_view::npos;
  bad = npos;
  for (; k < words.size(); ++k) {
    const Token& t = *words[k];
    const std::string& w = t.word;
    if (!t.literal && w.starts_with('-')) {
      bad = k;
      return npos;
    }
    if (w == "--") {
      ++k;
      break;
    }
    if (p.name == "env" && w == "-") continue;
    if (w.size() < 2 || w[0] != '-') break;
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      const std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (contains(p.longArg, name)) {
        if (eq == std::string::npos) ++k;
      } else if (!contains(p.longFlags, name)) {
        bad = k;
        return npos;
      }
      continue;
    }
    if (p.digits && std::all_of(w.begin() + 1, w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    for (size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      if (p.noRun.find(c) != std::string_view::npos) return npos;
      if (p.shortArg.find(c) != std::string_view::npos) {
        if (j + 1 == w.size()) ++k;
        break;
      }
      if (p.shortFlags.find(c) == std::string_view::npos) {
        bad = k;
        return npos;
      }
    }
  }
  if (p.assignments)
    while (k < words.size() && isAssignment(*words[k])) ++k;
  k += p.operands;
  return k < words.size() ? k : npos;
}

bool isInstallProgram(std::string_view p) { return p == "apt-get" || p == "apt" || p == "aptitude"; }

bool isShell(std::string_view p) { return p == "sh" || p == "bash" || p == "dash" || p == "ash"; }

// Whether an apt install may follow among words from k on.
bool installFollows(const std::vector<const Token*>& words, size_t k) {
  for (; k < words.size(); ++k) {
    if (!isInstallProgram(BaseProgram(words[k]->word))) continue;
    for (size_t j = k + 1; j < words.size(); ++j)
      if (words[j]->word == "install") return true;
  }
  return false;
}

std::string joinWords(const std::vector<const Token*>& words, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k <= to && k < words.size(); ++k) {
    if (!out.empty()) out.push_back(' ');
    out += words[k]->word;
  }
  return out;
}

// A boolean as apt reads one: 0 or 1 as strtol reads the whole text (so ""
// is 0), or a word of yes or no; -1 for anything else.
int aptBool(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  // A value out of range reads as LONG_MAX or LONG_MIN, neither 0 nor 1.
  const long v = std::strtol(s.c_str(), &end, 0);
  if (end == s.c_str() + s.size() && (v == 0 || v == 1)) return static_cast<int>(v);
  std::string lower;
  for (char c : s) lower.push_back(LowerAscii(c));
  for (std::string_view no : {"no", "false", "without", "off", "disable"})
    if (lower == no) return 0;
  for (std::string_view yes : {"yes", "true", "with", "on", "enable"})
    if (lower == yes) return 1;
  return -1;
}

bool isInteger(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool allBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// What puts one more operand after the last in this layout, from the gap
// before it: one blank (", " in the exec form), or where the gap continues
// the line, that line end and the last operand's indentation. A gap that
// holds more than that (a redirection, an operator) gives the plain form.
std::string separatorOf(std::string_view gap, bool execForm, char escape, std::string_view indent) {
  std::string plain = execForm ? ", " : " ";
  const size_t newline = gap.find('\n');
  std::string_view first = gap.substr(0, newline);
  if (execForm) {
    const size_t comma = first.find(',');
    if (comma == std::string_view::npos || !allBlanks(first.substr(0, comma))) return plain;
    first = first.substr(comma + 1);
  }
  if (newline == std::string_view::npos) return execForm && allBlanks(first) ? std::string(gap) : plain;
  if (first.ends_with('\r')) first.remove_suffix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  if (first.empty() || first.back() != escape || !allBlanks(first.substr(0, first.size() - 1)) || !allBlanks(indent))
    return plain;
  return std::string(gap.substr(0, newline + 1)) + std::string(indent);
}

// The options of an apt-get, apt or aptitude install that decide what it
// installs: the target release, recommends and suggests.
class InstallOptions {
 public:
  InstallOptions(DockerInstall& install, const std::vector<const Token*>& words)
      : install_(install), words_(words), aptitude_(install.program == "aptitude") {}

  // Reads the option words[k] (and the words it takes); k ends at its last word.
  void Read(size_t& k) {
    const std::string& w = words_[k]->word;
    install_.options.push_back(w);
    if (w.starts_with("--")) {
      Long(w, k);
    } else {
      Short(w, k);
    }
  }

 private:
  bool next(size_t k) const { return k + 1 < words_.size() && !words_[k + 1]->word.starts_with('-'); }
  std::string take(size_t& k) {
    install_.options.push_back(words_[++k]->word);
    return words_[k]->word;
  }

  bool takesArgument(std::string_view name) const {
    if (aptitude_) {
      return name == "option" || name == "target-release" || name == "default-release" || name == "display-format" ||
             name == "width" || name == "sort" || name == "add-user-tag" || name == "add-user-tag-to" ||
             name == "remove-user-tag" || name == "remove-user-tag-from" || name == "log-file" || name == "log-level" ||
             name == "group-by";
    }
    // --snapshot (-S): apt's own snapshot option, whose stamp is no operand.
    return name == "option" || name == "config-file" || name == "target-release" || name == "default-release" ||
           name == "host-architecture" || name == "solver" || name == "planner" || name == "snapshot";
  }
  bool shortTakesArgument(char c) const {
    return aptitude_ ? std::string_view("toFwOS").find(c) != std::string_view::npos
                     : c == 'o' || c == 'c' || c == 't' || c == 'a' || c == 'S';
  }

  void Long(const std::string& w, size_t& k) {
    const size_t eq = w.find('=');
    std::string name;
    for (char c : w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)) name.push_back(LowerAscii(c));
    std::string arg;
    const bool hasValue = eq != std::string::npos;
    if (hasValue) arg = w.substr(eq + 1);
    if (takesArgument(name)) {
      if (!hasValue && k + 1 < words_.size()) arg = take(k);
      if (name == "target-release" || name == "default-release") install_.targetRelease = arg;
      if (name == "option") Config(arg);
      return;
    }
    if (aptitude_) {
      // getopt's flags: no word after them is theirs.
      if (name == "with-recommends") install_.noInstallRecommends = false;
      if (name == "without-recommends") install_.noInstallRecommends = true;
      return;
    }
    if (name == "quiet") {
      if (!hasValue && next(k) && isInteger(words_[k + 1]->word)) take(k);
      return;
    }
    // A boolean: "--NAME", "--NAME=BOOL", "--NAME BOOL" and "--PREFIX-NAME",
    // where PREFIX is a boolean word such as "no"; an argument given wins over
    // the prefix.
    std::string key = name;
    int sense = -1;
    if (name != "install-recommends" && name != "install-suggests") {
      const size_t dash = name.find('-');
      if (dash != std::string::npos && dash > 0) {
        const std::string rest = name.substr(dash + 1);
        if (rest == "install-recommends" || rest == "install-suggests") {
          key = rest;
          sense = aptBool(name.substr(0, dash));
        }
      }
    }
    if (hasValue) {
      sense = aptBool(arg);
      if (sense < 0) return;  // apt-get refuses the command
    } else if (next(k) && aptBool(words_[k + 1]->word) >= 0) {
      sense = aptBool(take(k));
    } else if (sense < 0) {
      sense = 1;
    }
    Set(key, sense == 1);
  }

  void Short(const std::string& w, size_t& k) {
    for (size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      if (shortTakesArgument(c)) {
        std::string arg;
        if (j + 1 < w.size()) {
          arg = w.substr(w[j + 1] == '=' ? j + 2 : j + 1);
        } else if (k + 1 < words_.size()) {
          arg = take(k);
        }
        if (c == 't') install_.targetRelease = arg;
        if (c == 'o') Config(arg);
        return;
      }
      if (aptitude_) {
        if (c == 'r') install_.noInstallRecommends = false;
        if (c == 'R') install_.noInstallRecommends = true;
        continue;
      }
      // apt's short flags take a value from the rest of the word or the next
      // word where that reads as one: a number for -q, a boolean for the rest.
      const bool level = c == 'q';
      auto isValue = [&](std::string_view v) { return level ? isInteger(v) : aptBool(v) >= 0; };
      if (j + 1 < w.size()) {
        const std::string_view rest = std::string_view(w).substr(j + 1);
        if (rest.starts_with('=')) return;
        if (isValue(rest)) return;
        continue;
      }
      if (next(k) && isValue(words_[k + 1]->word)) take(k);
    }
  }

  // An "-o KEY=VALUE": apt's configuration keys are read whatever their case.
  void Config(const std::string& arg) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return;
    std::string key;
    for (char c : arg.substr(0, eq)) key.push_back(LowerAscii(c));
    const std::string value = arg.substr(eq + 1);
    if (key == "apt::install-recommends") install_.noInstallRecommends = aptBool(value) != 1;
    if (key == "apt::install-suggests") install_.installSuggests = aptBool(value) == 1;
    if (key == "apt::default-release") install_.targetRelease = value;
  }

  void Set(const std::string& key, bool on) {
    if (key == "install-recommends") install_.noInstallRecommends = !on;
    if (key == "install-suggests") install_.installSuggests = on;
  }

  DockerInstall& install_;
  const std::vector<const Token*>& words_;
  bool aptitude_;
};

void note(Found& found, size_t line, std::string form, DockerUnread::Why why) {
  found.unread.push_back(DockerUnread{line, std::move(form), why});
}

size_t lineOfWord(const Level& level, const Found& found, const Token& t) {
  return found.lines.LineOf(FileOffset(level, t.begin));
}

// Reads the install whose program is words[p]; returns whether it is one.
bool readInstall(const Level& level, const std::vector<const Token*>& words, size_t p, bool execForm, Found& found) {
  const std::string_view program = BaseProgram(words[p]->word);
  DockerInstall install;
  install.program = std::string(program);
  install.execForm = execForm;
  install.at = FileOffset(level, words[p]->begin);
  install.line = found.lines.LineOf(install.at);
  InstallOptions options(install, words);
  bool sawVerb = false;
  bool endOfOptions = false;
  const Token* before = words[p];  // the word before the next one
  for (size_t k = p + 1; k < words.size(); ++k) {
    const Token& t = *words[k];
    const std::string& w = t.word;
    if (!endOfOptions && w.size() > 1 && w[0] == '-' && t.literal) {
      if (w == "--") {
        endOfOptions = true;
        install.options.push_back(w);
      } else {
        options.Read(k);
      }
      before = words[k];
      continue;
    }
    if (!sawVerb) {
      if (w != "install") return false;
      sawVerb = true;
      before = &t;
      continue;
    }
    bool expanded = false;
    // The bytes a pin replaces: a word of one piece (one quoted string, or
    // unquoted) keeps its quotes; a word of several pieces is replaced whole.
    size_t vb = t.begin, ve = t.end;
    if (!t.origin.empty() && t.origin.front().piece == t.origin.back().piece) {
      vb = t.origin.front().from;
      ve = t.origin.back().to;
    }
    const auto whole = FileRange(level, t.begin, t.end, &expanded);
    const auto value = FileRange(level, vb, ve, &expanded);
    if (!whole || !value || outsideQuotes(level, t.begin, t.end)) {
      note(found, lineOfWord(level, found, t), w, DockerUnread::kSplitWord);
      before = &t;
      continue;
    }
    DockerOperand op;
    op.begin = whole->first;
    op.end = whole->second;
    op.valueBegin = value->first;
    op.valueEnd = value->second;
    op.line = found.lines.LineOf(op.begin);
    op.word = w;
    const std::string_view name = std::string_view(w).substr(0, std::min(w.find('='), w.size()));
    if (w.ends_with(".deb") && w.find('/') != std::string::npos) {
      op.kind = DockerOperand::kLocalFile;
    } else if (w.empty() || !t.literal || expanded || w.find('$') != std::string::npos ||
               (install.program == "aptitude" && name.find_first_of("~?") != std::string_view::npos)) {
      op.kind = DockerOperand::kNotLiteral;
    }
    install.operands.push_back(std::move(op));
    const DockerOperand& last = install.operands.back();
    // The layout: what stands between this operand and the word before it.
    const auto prev = FileRange(level, before->begin, before->end);
    const size_t lineStart = found.lines.StartOf(last.begin);
    if (prev && prev->second <= last.begin) {
      install.separator = separatorOf(found.file.substr(prev->second, last.begin - prev->second), execForm,
                                      level.escape, found.file.substr(lineStart, last.begin - lineStart));
    } else {
      install.separator = execForm ? ", " : " ";
    }
    install.appendAt = last.end;
    before = &t;
  }
  if (!sawVerb) return false;
  found.installs.push_back(std::move(install));
  return true;
}

// A shell: the string it runs with -c, or its standard input where a
// here-document gives it and no script file is named.
void readShell(const Level& level, const SimpleCommand& command, size_t p, const Bodies& bodies, Found& found,
               int depth) {
  const std::vector<const Token*>& words = command.words;
  size_t k = p + 1;
  bool string = false;
  for (; k < words.size(); ++k) {
    const std::string& w = words[k]->word;
    if (w == "--" || w == "-") {
      ++k;
      break;
    }
    if (w.starts_with("--")) {
      if (w == "--rcfile" || w == "--init-file") ++k;
      continue;
    }
    if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) break;
    bool takesNext = false;
    for (size_t j = 1; j < w.size(); ++j) {
      if (w[j] == 'c') string = true;
      if (w[j] == 'o' || w[j] == 'O') takesNext = true;
    }
    if (takesNext) ++k;
  }
  auto mentionsInstall = [](std::string_view text) {
    return text.find("install") != std::string_view::npos && (text.find("apt") != std::string_view::npos);
  };
  auto read = [&](const Level& inner, size_t line) {
    if (depth + 1 > kMaxDepth) {
      if (mentionsInstall(inner.text)) note(found, line, joinWords(words, 0, p), DockerUnread::kTooDeep);
      return;
    }
    if (ReadScript(inner, found, depth + 1) && mentionsInstall(inner.text))
      note(found, line, joinWords(words, 0, p), DockerUnread::kUnclosed);
  };
  if (string) {
    if (k >= words.size()) return;
    const Level inner{&level, nullptr, words[k], words[k]->word, level.escape};
    read(inner, lineOfWord(level, found, *words[k]));
    return;
  }
  if (k < words.size() || command.heredocs.empty()) return;
  // Of several here-documents, the last one is the standard input.
  const Level* body = bodies.size() > command.heredocs.back() ? bodies[command.heredocs.back()] : nullptr;
  if (body != nullptr) read(*body, lineOfWord(level, found, *words[p]));
}

}  // namespace

size_t FileOffset(const Level& level, size_t i) {
  const Level* l = &level;
  while (l->parent != nullptr) {
    const std::vector<ByteOrigin>& o = l->word->origin;
    i = i < o.size() ? o[i].from : (o.empty() ? l->word->begin : o.back().to);
    l = l->parent;
  }
  const std::vector<size_t>& at = *l->at;
  if (i < at.size()) return at[i];
  return at.empty() ? 0 : at.back() + 1;
}

bool outsideQuotes(const Level& level, size_t b, size_t e) {
  for (const Level* l = &level; l->parent != nullptr && b < e; l = l->parent) {
    const std::vector<ByteOrigin>& o = l->word->origin;
    if (e > o.size()) return false;
    if (o[b].piece % 2 == 0) return true;
    const size_t from = o[b].from;
    e = o[e - 1].to;
    b = from;
  }
  return false;
}

std::optional<std::pair<size_t, size_t>> FileRange(const Level& level, size_t b, size_t e, bool* expanded) {
  const Level* l = &level;
  while (l->parent != nullptr) {
    const std::vector<ByteOrigin>& o = l->word->origin;
    if (b >= e || e > o.size() || o[b].piece != o[e - 1].piece) return std::nullopt;
    if (expanded != nullptr)
      for (size_t k = b; k < e; ++k) *expanded = *expanded || o[k].expanded;
    const size_t from = o[b].from;
    e = o[e - 1].to;
    b = from;
    l = l->parent;
  }
  const std::vector<size_t>& at = *l->at;
  if (b >= e || e > at.size()) return std::nullopt;
  return std::pair<size_t, size_t>{at[b], at[e - 1] + 1};
}

void ReadCommand(const Level& level, const SimpleCommand& command, const Bodies& bodies, bool execForm, Found& found,
                 int depth) {
  const std::vector<const Token*>& words = command.words;
  if (words.empty()) {
    // "<<A <<B" alone: no command reads the bodies. An install in one is
    // named, since it looks like a script.
    for (size_t h : command.heredocs) {
      if (h >= bodies.size() || bodies[h] == nullptr) continue;
      std::vector<DockerInstall> installs;
      std::vector<DockerUnread> unread;
      Found scratch{found.file, found.lines, found.escape, installs, unread};
      if (depth + 1 <= kMaxDepth) ReadScript(*bodies[h], scratch, depth + 1);
      for (const DockerInstall& i : installs) note(found, i.line, i.program + " install", DockerUnread::kNotRun);
    }
    return;
  }
  size_t i = 0;
  bool viaXargs = false;
  for (;;) {
    while (i < words.size() && (isAssignment(*words[i]) || isKeyword(words[i]->word))) ++i;
    if (i >= words.size()) return;
    const Prefix* prefix = words[i]->literal ? findPrefix(BaseProgram(words[i]->word)) : nullptr;
    if (prefix == nullptr) break;
    size_t bad = std::string_view::npos;
    const size_t next = skipPrefix(*prefix, words, i + 1, bad);
    if (next == std::string_view::npos) {
      if (bad != std::string_view::npos && installFollows(words, bad + 1))
        note(found, lineOfWord(level, found, *words[i]), joinWords(words, 0, bad), DockerUnread::kUnknownOption);
      return;
    }
    if (prefix->name == "xargs") viaXargs = true;
    i = next;
  }
  const std::string_view program = BaseProgram(words[i]->word);
  if (!words[i]->literal) return;
  if (isShell(program)) {
    readShell(level, command, i, bodies, found, depth);
    return;
  }
  if (!isInstallProgram(program)) return;
  if (readInstall(level, words, i, execForm, found) && viaXargs)
    note(found, found.installs.back().line, joinWords(words, 0, i), DockerUnread::kXargsInput);
}

std::optional<size_t> ReadScript(const Level& level, Found& found, int depth) {
  const Tokens tokens = TokenizeShell(level.text);
  if (tokens.unclosed) return tokens.unclosed;
  const size_t n = tokens.heredocs.size();
  std::vector<Token> words(n);
  std::vector<Level> levels(n);
  Bodies bodies(n, nullptr);
  for (size_t h = 0; h < n; ++h) {
    if (!tokens.heredocs[h].body) continue;
    const auto [b, e] = *tokens.heredocs[h].body;
    Token& t = words[h];
    t.begin = b;
    t.end = e;
    t.word = std::string(level.text.substr(b, e - b));
    // Piece 1, as a quoted piece: a body is text read as it is, which no
    // blank in it splits.
    for (size_t k = b; k < e; ++k) t.origin.push_back(ByteOrigin{k, k + 1, 1, false});
    levels[h] = Level{&level, nullptr, &t, t.word, '\\'};
    bodies[h] = &levels[h];
  }
  for (const SimpleCommand& c : SimpleCommands(tokens)) ReadCommand(level, c, bodies, false, found, depth);
  return std::nullopt;
}

}  // namespace brimlet::dockerfile
