// The install-command finder of the Dockerfile reader: of a simple command's
// words, an apt-get or apt install with its options, its operands and the
// layout that more operands would follow.
#include <algorithm>
#include <array>
#include <cctype>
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

// Words that may stand before a command without being it.
bool isPrefixWord(std::string_view w) {
  static constexpr std::array<std::string_view, 16> kWords = {"if",    "then",  "else",    "elif", "do",   "while",
                                                              "until", "!",     "{",       "time", "exec", "sudo",
                                                              "env",   "nohup", "command", "xargs"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// apt's options that take the next word as their argument.
bool takesArgument(std::string_view longName) {
  return longName == "option" || longName == "config-file" || longName == "target-release" ||
         longName == "default-release" || longName == "host-architecture";
}

bool shortTakesArgument(char c) { return c == 'o' || c == 'c' || c == 't' || c == 'a'; }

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

}  // namespace

void ReadInstallCommand(const CommandWords& words, const std::vector<size_t>& at, std::string_view file, bool execForm,
                        char escape, const Lines& lines, std::vector<DockerInstall>& out) {
  size_t i = 0;
  while (i < words.size() && (isAssignment(*words[i]) || isPrefixWord(words[i]->word))) ++i;
  if (i >= words.size()) return;
  const std::string_view program = BaseProgram(words[i]->word);
  if (program != "apt-get" && program != "apt") return;
  DockerInstall install;
  install.program = std::string(program);
  install.execForm = execForm;
  install.line = lines.LineOf(at[words[i]->begin]);
  bool sawVerb = false;
  bool endOfOptions = false;
  const Token* before = words[i];  // the word before the next one
  auto option = [&](const std::string& w, size_t& k) {
    install.options.push_back(w);
    std::string arg;
    bool hasArg = false;
    std::string name;
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        arg = w.substr(eq + 1);
        hasArg = true;
      } else if (takesArgument(name) && k + 1 < words.size()) {
        arg = words[++k]->word;
        install.options.push_back(arg);
        hasArg = true;
      }
      if (name == "no-install-recommends") install.noInstallRecommends = true;
      if (name == "install-recommends") install.noInstallRecommends = false;
      if (name == "target-release" || name == "default-release") name = "t";
      if (name == "option") name = "o";
    } else {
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
      for (char c : arg.substr(0, arg.find('='))) key.push_back(LowerAscii(c));
      std::string value;
      if (arg.find('=') != std::string::npos)
        for (char c : arg.substr(arg.find('=') + 1)) value.push_back(LowerAscii(c));
      if (key == "apt::install-recommends")
        install.noInstallRecommends = value == "false" || value == "0" || value == "no" || value == "off";
      if (key == "apt::default-release") install.targetRelease = arg.substr(arg.find('=') + 1);
    }
  };
  for (size_t k = i + 1; k < words.size(); ++k) {
    const Token& t = *words[k];
    const std::string& w = t.word;
    if (!endOfOptions && w.size() > 1 && w[0] == '-' && t.literal) {
      if (w == "--") {
        endOfOptions = true;
      } else {
        option(w, k);
      }
      before = words[k];
      continue;
    }
    if (!sawVerb) {
      if (w != "install") return;
      sawVerb = true;
      before = &t;
      continue;
    }
    DockerOperand op;
    op.begin = at[t.begin];
    op.end = at[t.end - 1] + 1;
    op.line = lines.LineOf(op.begin);
    op.word = w;
    op.literal = t.literal && w.find('$') == std::string::npos;
    install.operands.push_back(std::move(op));
    const DockerOperand& last = install.operands.back();
    // The layout: what stands between this operand and the word before it.
    const size_t prevEnd = at[before->end - 1] + 1;
    install.separator = separatorOf(file.substr(prevEnd, last.begin - prevEnd), execForm, escape,
                                    file.substr(lines.StartOf(last.begin), last.begin - lines.StartOf(last.begin)));
    install.appendAt = last.end;
    before = &t;
  }
  if (sawVerb) out.push_back(std::move(install));
}

}  // namespace brimlet::dockerfile
