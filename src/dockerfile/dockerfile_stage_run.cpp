// What a RUN tells of its stage (COPY and ADD too, for the files they put
// under /etc/apt): the architectures dpkg adds, the snapshot stamps it names,
// the apt sources, keyrings and downloaded scripts it adds, and the variables
// its shell sets. The shell text is cut by the Dockerfile reader's tokenizer;
// every word is expanded with the ARGs and ENVs in scope.
#include <algorithm>
#include <array>

#include "dockerfile_stage_internal.h"

namespace brimlet::stage {

namespace {

using dockerfile::BaseProgram;
using dockerfile::Lines;
using dockerfile::LowerAscii;
using dockerfile::Token;

// A heredoc body: its bytes in the file, and whether the shell expands it.
struct Body {
  // Offsets count from the start of the Dockerfile and are half-open, [begin, end); a heredoc
  // nested in a script gets file offsets too, not offsets in the script.
  size_t begin = 0;
  size_t end = 0;
  bool expands = true;
};

// Shell text with the file offset of each byte.
struct ShellText {
  // at runs parallel to s: at[i] is the file offset of s[i]. It is held by reference, so the
  // vector has to outlive this struct.
  std::string_view s;
  const std::vector<size_t>& at;
};

// True for NAME=value with a shell variable name before the first '='. "A=b=c" sets A; "=x",
// "1A=x" and "--opt=x" are refused, the last because '-' can neither begin nor belong to a name.
bool isAssignment(std::string_view w) {
  const size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0 || !(std::isalpha(static_cast<unsigned char>(w[0])) != 0 || w[0] == '_'))
    return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

// Words that stand before a command without being the command: shell keywords and programs that
// run their arguments. ReadElement steps over them to find the program.
bool isPrefixWord(std::string_view w) {
  static constexpr std::array<std::string_view, 16> kWords = {"if",    "then",  "else",    "elif", "do",   "while",
                                                              "until", "!",     "{",       "time", "exec", "sudo",
                                                              "env",   "nohup", "command", "xargs"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

bool isShell(std::string_view program) {
  return program == "sh" || program == "bash" || program == "dash" || program == "zsh";
}

// Gives one byte for each byte read, so a position found in the lowered copy is valid in the
// original. ScanStamps relies on this to search one and cut from the other.
std::string lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(LowerAscii(c));
  return out;
}

// The host of a URI ("https://deb.nodesource.com/node_20.x" -> "deb.nodesource.com"), "" without one.
std::string_view hostOf(std::string_view uri) {
  // The text after "://" is cut at the first '/' or ':', so neither a path nor a port is left for
  // the comparison with the official hosts.
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/:"));
  if (const size_t user = rest.find('@'); user != std::string_view::npos) rest.remove_prefix(user + 1);
  return rest;
}

// Splits at runs of blanks and tabs and gives no empty fields. The views point into s, which must
// stay alive as long as they are used.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// The URIs and suites of sources text: one-line entries ("deb [opts] URI
// SUITE COMPONENT...") and deb822 fields ("URIs:", "Suites:").
void readSources(std::string_view text, StageSource& source) {
  size_t at = 0;
  // The last line needs no line end: end then becomes text.size(), at becomes one more, and the
  // loop stops. A text that does end in a newline yields one more empty line, which has no fields
  // and is passed over.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> f = fields(line);
    if (f.empty()) continue;
    const std::string key = lower(f[0]);
    // The colon must be attached to the key. Only this branch sets the kind; a one-line entry
    // leaves it as the caller gave it, which ReadRunFacts uses to tell the two apart.
    if (key == "uris:" || key == "suites:") {
      source.kind = StageSource::kDeb822;
      auto& into = key == "uris:" ? source.uris : source.suites;
      for (size_t i = 1; i < f.size(); ++i) into.emplace_back(f[i]);
      continue;
    }
    if (f[0] != "deb" && f[0] != "deb-src") continue;
    size_t i = 1;
    // The options may hold blanks and so span several fields. In "deb [arch=amd64 signed-by=/k]
    // URI stable main" the scan stops at field 2, which ends in ']', and goes one further: the URI
    // is field 3 and the suite field 4. Without a ']' i runs past the end and nothing is added.
    if (i < f.size() && f[i].starts_with('[')) {
      while (i < f.size() && !f[i].ends_with(']')) ++i;
      ++i;
    }
    if (i < f.size()) source.uris.emplace_back(f[i]);
    if (i + 1 < f.size()) source.suites.emplace_back(f[i + 1]);
  }
}

bool official(const StageSource& source) {
  // all_of holds for an empty range, so without this line a source with no known URI would count
  // as official.
  if (source.uris.empty()) return false;
  return std::all_of(source.uris.begin(), source.uris.end(),
                     [](const std::string& u) { return IsOfficialHost(hostOf(u)); });
}

// A prefix test, so that it covers the sources.list file itself and what lies in the
// sources.list.d directory.
bool isSourcesPath(std::string_view p) { return p.starts_with("/etc/apt/sources.list"); }

bool isKeyringPath(std::string_view p) {
  return p.starts_with("/etc/apt/keyrings/") || p.starts_with("/usr/share/keyrings/") ||
         p.starts_with("/etc/apt/trusted.gpg");
}

class RunReader {
 public:
  // Keeps references to lines, scope and out, which must outlive the reader. Results are only
  // appended to out, so facts already there are kept.
  RunReader(std::string_view file, const Lines& lines, const Scope& scope, RunFacts& out)
      : file_(file), lines_(lines), scope_(scope), out_(out) {}

  // The stamp at e's byte j, or a notice that what names a snapshot there
  // holds none that can be read.
  void TakeStamp(const Expanded& e, size_t j, size_t line, std::string_view written, std::string_view what) {
    // The bound comes first because substr throws for a start past the end. ScanStamps passes
    // text.size() + 1 on purpose when there is no place for a stamp, and that ends in the notice
    // below.
    if (j <= e.text.size() && IsStamp(std::string_view(e.text).substr(j))) {
      StageStamp s{e.text.substr(j, 16), line, 0, 0};
      // The offsets are set only if the 16 characters stand as one run in the file. A stamp joined
      // from parts, such as ${DAY}T000000Z, keeps begin and end at 0: it is known, but there are
      // no bytes to point at.
      if (e.Contiguous(j, j + 16)) {
        s.begin = e.at[j];
        s.end = e.at[j] + 16;
      }
      out_.stamps.push_back(std::move(s));
      return;
    }
    // what is empty for the joined form, --snapshot=X, where the written word already shows the
    // option; otherwise the option or the phrase is put before the word.
    const std::string prefix = what.empty() ? "" : std::string(what) + " ";
    out_.notices.push_back(StageNotice{
        StageNotice::kStampUnread, line, std::string(written),
        prefix + std::string(written) + " names no stamp that can be read here; the live archive is used", true});
  }

  // The stamps that expanded text names: snapshot URIs and APT::Snapshot.
  // In a heredoc's body (lines) each is on the line where it stands, line
  // being the body's first.
  void ScanStamps(const Expanded& e, size_t first, std::string_view written, bool lines = false) {
    const std::string text = lower(e.text);
    // A notice in a body names the line it is about.
    auto writtenAt = [&](size_t k) {
      if (!lines) return std::string(written);
      const size_t b = e.text.rfind('\n', k);
      const size_t from = b == std::string::npos ? 0 : b + 1;
      return e.text.substr(from, e.text.find('\n', k) - from);
    };
    auto lineAt = [&](size_t k) {
      return lines ? first + static_cast<size_t>(
                                 std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(k), '\n'))
                   : first;
    };
    for (const std::string_view host :
         {std::string_view("snapshot.debian.org/archive/"), std::string_view("snapshot.ubuntu.com/")}) {
      for (size_t k = text.find(host); k != std::string::npos; k = text.find(host, k + 1)) {
        // Between the host and the stamp stands the archive's name, as in
        // "debian/20240926T000000Z", so the stamp begins after the next slash. With no such slash
        // the position is put out of range, which makes TakeStamp write its notice.
        const size_t slash = text.find('/', k + host.size());
        TakeStamp(e, slash == std::string::npos ? text.size() + 1 : slash + 1, lineAt(k), writtenAt(k),
                  "the snapshot URI in");
      }
    }
    for (size_t k = text.find("apt::snapshot"); k != std::string::npos; k = text.find("apt::snapshot", k + 1)) {
      // 13 is the length of "apt::snapshot". Skipping blanks, quotes and '=' lets one search serve
      // both the apt.conf form, APT::Snapshot "STAMP";, and the option form, APT::Snapshot=STAMP.
      size_t j = k + 13;
      while (j < text.size() &&
             (text[j] == ' ' || text[j] == '\t' || text[j] == '"' || text[j] == '\'' || text[j] == '='))
        ++j;
      TakeStamp(e, j, lineAt(k), writtenAt(k), "APT::Snapshot in");
    }
  }

  // Walks shell text: its lists, pipelines and simple commands.
  void Walk(const ShellText& sh, const dockerfile::Tokens& tokens, const std::vector<Body>& bodies) {
    const std::vector<Token>& t = tokens.tokens;
    // Counts heredocs over the whole text, not for each element, since bodies lists them in the
    // order of their operators.
    size_t body = 0;
    size_t i = 0;
    while (i < t.size()) {
      Element el;
      // One empty command to begin with, so that back() is valid before the first word is met.
      el.commands.emplace_back();
      for (; i < t.size(); ++i) {
        const Token& tok = t[i];
        if (tok.kind == Token::kNewline) break;
        if (tok.kind == Token::kOperator) {
          if (tok.word == "|" || tok.word == "|&") {
            el.commands.emplace_back();
            continue;
          }
          // An operator other than a pipe ends the element once it has a word or a pipe; before
          // that it is passed over. "&&", "||" and ";" are treated alike: what follows is read
          // whether or not it would run.
          if (!el.commands.back().empty() || el.commands.size() > 1) break;
          continue;
        }
        if (tok.kind == Token::kRedirect || tok.kind == Token::kHeredoc) {
          // The word after the operator is taken here, so that a file name or a heredoc's
          // delimiter is not read as an argument of the command.
          if (i + 1 < t.size() && t[i + 1].kind == Token::kWord) {
            ++i;
            if (tok.kind == Token::kHeredoc) {
              if (body < bodies.size()) el.bodies.push_back(bodies[body++]);
            } else if (tok.word.find('>') != std::string::npos) {
              // Only operators with '>' write. The file of an input redirection is consumed and
              // dropped.
              el.targets.push_back(Word(sh, t[i]).text);
            }
          }
          continue;
        }
        el.commands.back().push_back(&tok);
      }
      // Steps past the newline or operator that ended the element; at the end of the tokens it
      // just ends the outer loop.
      ++i;
      ReadElement(sh, el);
    }
  }

 private:
  struct Element {
    // The pointers lead into the token vector given to Walk, which must not change while an
    // element is in use.
    std::vector<std::vector<const Token*>> commands;  // a pipeline's simple commands
    std::vector<std::string> targets;                 // files it writes
    std::vector<Body> bodies;
  };

  Expanded Word(const ShellText& sh, const Token& t) const {
    return Expand(sh.s, sh.at, t.begin, t.end, scope_, Quoting::kShell);
  }

  size_t LineOf(const ShellText& sh, const Token& t) const { return lines_.LineOf(sh.at[t.begin]); }

  std::string Written(const ShellText& sh, const Token& t) const {
    return std::string(sh.s.substr(t.begin, t.end - t.begin));
  }

  Expanded BodyText(const Body& b) const {
    std::vector<size_t> at(b.end - b.begin);
    for (size_t k = 0; k < at.size(); ++k) at[k] = b.begin + k;
    const std::string_view s = file_.substr(b.begin, b.end - b.begin);
    // An unquoted heredoc is expanded with the ARGs and ENVs, and each byte keeps its origin; a
    // quoted one is taken as it stands, so a $NAME in it stays text.
    if (b.expands) return Expand(s, at, 0, s.size(), scope_, Quoting::kHeredoc);
    Expanded e;
    e.Append(s, b.begin);
    return e;
  }

  void ReadElement(const ShellText& sh, Element& el) {
    // The pipeline is read as one unit: its commands first leave what they write, fetch and run in
    // these variables and in el.targets, and the sources are made from them after the loop. That
    // is how the URL of a curl meets the file that a later gpg or tee writes.
    std::string content;   // what echo and printf write
    std::string download;  // the URL curl or wget fetches
    bool toShell = false, keyringTool = false;
    size_t line = 0;
    for (size_t c = 0; c < el.commands.size(); ++c) {
      const std::vector<const Token*>& words = el.commands[c];
      if (words.empty()) continue;
      if (line == 0) line = LineOf(sh, *words[0]);
      std::vector<Expanded> w;
      for (const Token* tok : words) {
        w.push_back(Word(sh, *tok));
        // Each word is scanned before the program is known, so a snapshot URI is found in a sed
        // expression or an assignment as well as in an echo.
        ScanStamps(w.back(), LineOf(sh, *tok), Written(sh, *tok));
      }
      // Assignments and the words that run a command (sudo -E, env -i): the
      // command follows them.
      size_t k = 0;
      // An option is stepped over only after a prefix word. In "A=1 sudo -E apt-get update" k
      // passes the assignment, sudo and -E and stops at 3, apt-get; a word with '-' and no prefix
      // word before it ends the search.
      for (bool prefix = false; k < words.size(); ++k) {
        const std::string& word = words[k]->word;
        if (isAssignment(word)) {
          out_.shellSet.push_back(word.substr(0, word.find('=')));
        } else if (isPrefixWord(word)) {
          prefix = true;
        } else if (!(prefix && word.starts_with('-'))) {
          break;
        }
      }
      // Nothing but assignments and prefix words: the variables are recorded above and there is no
      // program to look at.
      if (k >= words.size()) continue;
      const std::string program(BaseProgram(w[k].text));
      auto arg = [&](size_t j) -> const std::string& { return w[j].text; };
      if (program == "export" || program == "local" || program == "declare" || program == "readonly" ||
          program == "read" || program == "for") {
        // "for" names one variable, so its loop stops after the first word; the others may name
        // several, with or without a value: "export A=1 B" gives A and B.
        for (size_t j = k + 1; j < words.size() && (program != "for" || j == k + 1); ++j)
          if (!arg(j).starts_with('-')) out_.shellSet.push_back(arg(j).substr(0, arg(j).find('=')));
      } else if (program == "dpkg") {
        for (size_t j = k + 1; j < words.size(); ++j) {
          const std::string& a = arg(j);
          const bool joined = a.starts_with("--add-architecture=");
          if (a != "--add-architecture" && !joined) continue;
          // The value is in the same word after "--add-architecture=", 19 characters, or in the
          // next word. A flag with nothing after it ends the loop without a notice.
          const size_t v = joined ? j : j + 1;
          if (v >= words.size()) break;
          const Expanded& e = w[v];
          const std::string name = joined ? e.text.substr(19) : e.text;
          // A value with a part that could not be read, or with a variable that has no value, is
          // refused even if the rest looks like a name.
          if (!e.unread && e.missing.empty() && IsArchitectureName(name)) {
            out_.architectures.push_back(name);
          } else {
            out_.notices.push_back(StageNotice{StageNotice::kArchitectureUnread, LineOf(sh, *words[v]),
                                               Written(sh, *words[v]),
                                               "dpkg --add-architecture " + Written(sh, *words[v]) +
                                                   " names no architecture that can be read here; it is not added",
                                               true});
          }
        }
      } else if (program == "apt-get" || program == "apt") {
        AptOptions(sh, words, w, k);
      } else if (program == "add-apt-repository" || program == "apt-add-repository") {
        StageSource s{StageSource::kRepository, LineOf(sh, *words[k]), {}, {}, false};
        bool component = false;
        for (size_t j = k + 1; j < words.size(); ++j) {
          const std::string& a = arg(j);
          if (a == "-c" || a == "--component" || a == "-p" || a == "--pocket") {
            // The value of these options is skipped, or it would be taken for a repository.
            ++j;
            continue;
          }
          if (a.starts_with('-')) continue;
          s.uris.push_back(a);
          static constexpr std::array<std::string_view, 7> kComponents = {
              "main", "restricted", "universe", "multiverse", "contrib", "non-free", "non-free-firmware"};
          component = std::find(kComponents.begin(), kComponents.end(), a) != kComponents.end();
          // A whole entry given as one quoted operand is read like a line of a list, and its URI
          // and suite replace the operand. The source's kind stays kRepository.
          if (a.starts_with("deb ")) {
            StageSource written;
            readSources(a, written);
            s.uris = written.uris;
            s.suites = written.suites;
          }
        }
        // A bare component such as "universe" names a part of the distribution's own archive, so
        // it counts as official without a URI.
        s.official = component || (!s.uris.empty() && !s.uris[0].starts_with("ppa:") && official(s));
        out_.sources.push_back(std::move(s));
      } else if (program == "apt-key") {
        if (k + 1 < words.size() && (arg(k + 1) == "add" || arg(k + 1) == "adv"))
          out_.sources.push_back(StageSource{StageSource::kKeyring, LineOf(sh, *words[k]), {}, {}, false});
      } else if (program == "echo" || program == "printf") {
        for (size_t j = k + 1; j < words.size(); ++j) {
          // Only echo's first argument can be dropped as an option, as in "echo -e"; a later word
          // with '-' is part of the text.
          if (j == k + 1 && program == "echo" && arg(j).starts_with('-')) continue;
          if (!content.empty()) content.push_back(' ');
          content += arg(j);
        }
        // printf's and echo -e's line ends.
        for (size_t p = content.find("\\n"); p != std::string::npos; p = content.find("\\n", p))
          content.replace(p, 2, "\n");
      } else if (program == "tee" || program == "cp" || program == "mv" || program == "install" || program == "ln") {
        // tee writes each of its operands; for the others only the last word can be the
        // destination, the ones before it being what is copied or linked.
        for (size_t j = k + 1; j < words.size(); ++j)
          if (!arg(j).starts_with('-') && (program == "tee" || j + 1 == words.size())) el.targets.push_back(arg(j));
      } else if (program == "curl" || program == "wget" || program == "gpg") {
        keyringTool = keyringTool || program == "gpg";
        for (size_t j = k + 1; j < words.size(); ++j) {
          const std::string& a = arg(j);
          const bool out = program == "wget" ? (a == "-O" || a == "--output-document") : (a == "-o" || a == "--output");
          const std::string joined = program == "wget" ? "--output-document=" : "--output=";
          if (out && j + 1 < words.size()) {
            el.targets.push_back(arg(++j));
          } else if (a.starts_with(joined)) {
            el.targets.push_back(a.substr(joined.size()));
          } else if (a.size() > 2 && a.starts_with(program == "wget" ? "-O" : "-o") && a[2] != '-') {
            el.targets.push_back(a.substr(2));
          } else if (download.empty() && a.find("://") != std::string::npos) {
            // The first URL wins. "-O-" and "-o-" reach this test too, since they name standard
            // output and not a file, but hold no "://".
            download = a;
          }
        }
      } else if (isShell(program) && c > 0) {
        // A shell counts only behind a pipe, where it can read what was fetched; "bash setup.sh"
        // as the first command does not.
        toShell = true;
      }
    }
    std::string bodies;
    for (const Body& b : el.bodies) {
      const Expanded e = BodyText(b);
      ScanStamps(e, lines_.LineOf(b.begin), file_.substr(b.begin, b.end - b.begin), true);
      bodies += e.text;
    }
    // line is still 0 if the element has no words, only redirections; the first body's line stands
    // in for it.
    if (line == 0 && !el.bodies.empty()) line = lines_.LineOf(el.bodies[0].begin);
    for (std::string& target : el.targets) {
      if (target == "-" || target.starts_with("/dev/")) continue;
      if (isSourcesPath(target)) {
        StageSource s{StageSource::kList, line, {}, {}, false};
        std::string text = content;
        text += '\n';
        // The line end keeps the last echoed line and the first line of a body from running
        // together into one entry.
        text += bodies;
        readSources(text, s);
        // These steps go from weak to strong for a source without a URI: the file's name suggests
        // a kind, a download makes it copied, and so does having no text at all. Text that does
        // hold a URI keeps the kind readSources gave it.
        if (s.uris.empty()) s.kind = target.ends_with(".sources") ? StageSource::kDeb822 : StageSource::kList;
        if (s.uris.empty() && !download.empty()) s.kind = StageSource::kCopied;
        if (s.uris.empty() && content.empty() && bodies.empty()) s.kind = StageSource::kCopied;
        if (!download.empty() && s.kind == StageSource::kCopied) s.uris.push_back(download);
        // For a copied source the URI is where the file came from, not what the file says, so its
        // host proves nothing about the archives in it.
        s.official = s.kind != StageSource::kCopied && official(s);
        out_.sources.push_back(std::move(s));
      } else if (isKeyringPath(target) || (keyringTool && target.find("/keyrings/") != std::string::npos)) {
        StageSource s{StageSource::kKeyring, line, {}, {}, false};
        if (!download.empty()) s.uris.push_back(download);
        out_.sources.push_back(std::move(s));
      }
    }
    if (toShell && !download.empty())
      out_.sources.push_back(StageSource{StageSource::kScript, line, {download}, {}, false});
  }

  // apt's snapshot options: --snapshot STAMP, --snapshot=STAMP, -S STAMP,
  // -SSTAMP. (-o APT::Snapshot=STAMP is found by ScanStamps in its word.)
  void AptOptions(const ShellText& sh, const std::vector<const Token*>& words, const std::vector<Expanded>& w,
                  size_t k) {
    for (size_t j = k + 1; j < words.size(); ++j) {
      const std::string& a = w[j].text;
      if ((a == "--snapshot" || a == "-S") && j + 1 < words.size()) {
        // Moves on to the value, so the loop does not look at it again as an option. The reference
        // a still names the option, which goes into the notice.
        ++j;
        TakeStamp(w[j], 0, LineOf(sh, *words[j]), Written(sh, *words[j]), a);
      } else if (a.starts_with("--snapshot=") || (a.starts_with("-S") && a.size() > 2 && a[2] != '-')) {
        // 11 is the length of "--snapshot=" and 2 that of "-S"; the stamp must begin right there.
        TakeStamp(w[j], a.starts_with("--") ? 11 : 2, LineOf(sh, *words[j]), Written(sh, *words[j]), "");
      }
    }
  }

  std::string_view file_;
  const Lines& lines_;
  const Scope& scope_;
  RunFacts& out_;
};

// The bodies of the heredocs inside shell text (a RUN's heredoc script):
// each begins on the line after its operator and ends before its delimiter.
std::vector<Body> innerBodies(std::string_view s, size_t base, const dockerfile::Tokens& tokens,
                              std::vector<std::pair<size_t, size_t>>& skipped) {
  std::vector<Body> out;
  size_t h = 0;
  // Where the last body found ends. With two heredocs on one line, the second body is searched for
  // from here and not from the line after the operator.
  size_t from = 0;
  for (size_t t = 0; t < tokens.tokens.size(); ++t) {
    const Token& op = tokens.tokens[t];
    if (op.kind != Token::kHeredoc || h >= tokens.heredocs.size()) continue;
    const std::string& delimiter = tokens.heredocs[h++].delimiter;
    size_t at = std::max(from, s.find('\n', op.end));
    if (at == std::string_view::npos) break;
    ++at;
    const size_t begin = at;
    while (at < s.size()) {
      size_t end = s.find('\n', at);
      if (end == std::string_view::npos) end = s.size();
      std::string_view l = s.substr(at, end - at);
      if (l.ends_with('\r')) l.remove_suffix(1);
      // "<<-" allows tabs before the closing delimiter; they are removed for the comparison only.
      if (op.word == "<<-")
        while (l.starts_with('\t')) l.remove_prefix(1);
      if (l == delimiter) {
        // A quote or backslash in the delimiter turns expansion off. It has to be looked for in
        // the source text, between the offsets of the token after the operator.
        const bool quoted = t + 1 < tokens.tokens.size() &&
                            s.substr(tokens.tokens[t + 1].begin, tokens.tokens[t + 1].end - tokens.tokens[t + 1].begin)
                                    .find_first_of("'\"\\") != std::string_view::npos;
        // The body ends where the delimiter's line begins, while the skipped range goes to the end
        // of that line, so that the delimiter is not taken for a command. The body's offsets are
        // the file's; the skipped ones are the script's.
        out.push_back(Body{base + begin, base + at, !quoted});
        skipped.emplace_back(begin, end);
        from = end;
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

}  // namespace

// COPY and ADD are settled in the first half and return there; a RUN is tokenized and walked,
// either as its own shell text or as the script in its first heredoc.
void ReadRunFacts(std::string_view file, const Instruction& in, const Lines& lines, const Scope& scope, RunFacts& out) {
  RunReader reader(file, lines, scope, out);
  std::vector<Body> bodies;
  for (size_t b = 0; b < in.bodies.size(); ++b)
    bodies.push_back(Body{in.bodies[b].first, in.bodies[b].second, in.bodyExpands[b]});
  // The flags of the instruction: --mount=..., --from=..., --chmod=...
  size_t start = 0;
  while (start < in.text.size() && in.text.compare(start, 2, "--") == 0) {
    start = NextWord(in.text, start).second;
    while (start < in.text.size() && dockerfile::IsBlank(in.text[start])) ++start;
  }
  if (in.keyword != "run") {
    // COPY and ADD: the last word is the destination.
    std::pair<size_t, size_t> last{start, start};
    for (auto wd = NextWord(in.text, start); wd.first < wd.second; wd = NextWord(in.text, wd.second)) last = wd;
    const Expanded dest = Expand(in.text, in.at, last.first, last.second, scope, Quoting::kShell);
    // Other destinations are not scanned, even for stamps. An apt.conf fragment passes here and
    // gives its stamps, but adds no source, since it fails the test for a sources path below.
    if (!dest.text.starts_with("/etc/apt/")) return;
    StageSource s{StageSource::kCopied, in.line, {}, {}, false};
    for (const Body& b : bodies) {
      std::vector<size_t> at(b.end - b.begin);
      for (size_t k = 0; k < at.size(); ++k) at[k] = b.begin + k;
      const std::string_view text = file.substr(b.begin, b.end - b.begin);
      const Expanded e = b.expands ? Expand(text, at, 0, text.size(), scope, Quoting::kHeredoc) : [&] {
        Expanded x;
        x.Append(text, b.begin);
        return x;
      }();
      reader.ScanStamps(e, lines.LineOf(b.begin), text, true);
      readSources(e.text, s);
    }
    if (!isSourcesPath(dest.text)) return;
    // kCopied was the starting value and one-line entries do not change it, so URIs with that kind
    // mean a list whose text is known. A file copied without a heredoc has no URI and stays
    // copied.
    if (!s.uris.empty() && s.kind == StageSource::kCopied) s.kind = StageSource::kList;
    s.official = s.kind != StageSource::kCopied && official(s);
    out.sources.push_back(std::move(s));
    return;
  }
  const std::string_view body = std::string_view(in.text).substr(start);
  std::vector<size_t> at(in.at.begin() + static_cast<std::ptrdiff_t>(start), in.at.end());
  const dockerfile::Tokens tokens = dockerfile::TokenizeShell(body);
  // With a quote left open the word limits cannot be relied on, and the exec form, a JSON array,
  // is run without a shell; neither adds facts here.
  if (tokens.unclosed || body.starts_with('[')) return;
  const ShellText sh{body, at};
  // "RUN <<EOF" and "RUN bash <<EOF": the first body is the script.
  const std::vector<dockerfile::SimpleCommand> commands = dockerfile::SimpleCommands(tokens);
  // "cat <<EOF > file" has a word that is no shell, so its body is data for cat and goes to Walk
  // along with the command.
  const bool script = !bodies.empty() && commands.size() == 1 &&
                      (commands[0].words.empty() ||
                       (commands[0].words.size() == 1 && isShell(BaseProgram(commands[0].words[0]->word))));
  if (!script) {
    reader.Walk(sh, tokens, bodies);
    return;
  }
  const std::string_view text = file.substr(bodies[0].begin, bodies[0].end - bodies[0].begin);
  std::vector<size_t> scriptAt(text.size());
  for (size_t k = 0; k < text.size(); ++k) scriptAt[k] = bodies[0].begin + k;
  dockerfile::Tokens inner = dockerfile::TokenizeShell(text);
  if (inner.unclosed) return;
  std::vector<std::pair<size_t, size_t>> skipped;
  // Has to run before the tokens are erased below: it pairs the operators with the tokenizer's
  // heredocs by order and reads the token after each.
  const std::vector<Body> innerBodies_ = innerBodies(text, bodies[0].begin, inner, skipped);
  // The lines of the inner heredocs' bodies are text, not commands.
  std::erase_if(inner.tokens, [&](const Token& t) {
    return std::any_of(skipped.begin(), skipped.end(),
                       [&](const auto& r) { return t.begin >= r.first && t.begin < r.second; });
  });
  reader.Walk(ShellText{text, scriptAt}, inner, innerBodies_);
}

}  // namespace brimlet::stage
