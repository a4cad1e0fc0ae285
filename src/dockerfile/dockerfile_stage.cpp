// The stage reader: instructions in order, each FROM a new stage with the
// release and architecture its image names, the ARGs before the first FROM
// and each stage's ARGs and ENVs kept as variables with their bytes' places,
// each RUN's facts added to its stage, each install's $NAME operands resolved
// where the install stands; then the checks that need every stage: two
// stamps in one stage, one default serving stages with different archives.
#include "dockerfile_stage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <utility>

#include "dockerfile_stage_internal.h"

namespace brimlet {

namespace {

using dockerfile::Lines;
using dockerfile::LowerAscii;
using stage::Expanded;
using stage::Instruction;
using stage::Quoting;
using stage::Scope;
using stage::Variable;

std::string lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(LowerAscii(c));
  return out;
}

// The variables docker sets itself for --platform: the machine's when not given.
bool isPlatformVariable(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"TARGETPLATFORM", "TARGETOS",      "TARGETARCH",
                                                             "TARGETVARIANT",  "BUILDPLATFORM", "BUILDOS",
                                                             "BUILDARCH",      "BUILDVARIANT"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// NAME of an operand that is exactly $NAME or ${NAME}, else "".
std::string variableName(std::string_view w) {
  if (!w.starts_with('$')) return "";
  std::string_view name = w.substr(1);
  if (name.starts_with('{')) {
    if (!name.ends_with('}')) return "";
    // The closing brace was just checked, so name holds at least "{}" and size() - 2 cannot wrap
    // below zero. "${}" leaves an empty name, which the next test refuses.
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) != 0 || name[0] == '_')) return "";
  // A form with an operator fails here: "${X:-vim}" stops at the ':' and gives "", so Operand
  // reports it as unread rather than looking up X.
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return "";
  return std::string(name);
}

// A word of a default that can stand as an install operand: NAME,
// NAME:ARCH, NAME=VERSION, NAME/RELEASE.
bool isPlainName(std::string_view w) {
  // The first character must be a letter or digit, so an option such as "-y" in a default is no
  // name, and Operand then refuses the whole default.
  if (w.empty() || std::isalnum(static_cast<unsigned char>(w[0])) == 0) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("+-.:=~/_").find(c) != std::string_view::npos;
  });
}

// One accepted $NAME operand, held as indices into out_.stages, the reading's installs and that
// install's operands. Indices stay good while out_.stages grows; pointers into it would not.
struct Use {
  size_t stage;
  size_t install;
  size_t operand;
};

// Makes one pass over the instructions. scopes_ and out_.stages grow together, so the same index
// serves both, and next_ moves forward through the reading's installs, so each is placed once,
// with the variables as they stand at that point.
class StageReader {
 public:
  StageReader(std::string_view text, const DockerfileReading& reading) : text_(text), reading_(reading), lines_(text) {}

  DockerStages Read() {
    const stage::Instructions instructions = stage::ReadInstructions(text_, lines_);
    for (const Instruction& in : instructions.instructions) {
      if (in.keyword == "from") {
        // The stage before must take its remaining installs before From appends a new one, since
        // ResolveInstalls places into the last stage.
        FinishStage(in.line);
        From(in);
        continue;
      }
      if (out_.stages.empty() && in.keyword == "arg") {
        Define(in, global_, false);
        continue;
      }
      // An instruction other than FROM or ARG before any FROM opens a stage whose line stays 0,
      // which is how implicit() knows it.
      if (out_.stages.empty()) {
        out_.stages.emplace_back();
        scopes_.emplace_back();
      }
      ResolveInstalls(in.line - 1, {});
      if (in.keyword == "arg" || in.keyword == "env") {
        Define(in, scopes_.back(), in.keyword == "env");
      } else if (in.keyword == "run" || in.keyword == "copy" || in.keyword == "add") {
        stage::RunFacts facts;
        stage::ReadRunFacts(text_, in, lines_, scopes_.back(), facts);
        ResolveInstalls(in.lastLine, facts.shellSet);
        AddFacts(facts);
      }
    }
    FinishStage(static_cast<size_t>(-1));
    // Waits for the last instruction because a later RUN can still add a snapshot or an
    // architecture to a stage's archive. It appends notices out of line order, so the sort has to
    // follow it.
    CheckShared();
    std::stable_sort(out_.notices.begin(), out_.notices.end(),
                     [](const StageNotice& a, const StageNotice& b) { return a.line < b.line; });
    // Moves the result out, so a reader is good for one Read.
    return std::move(out_);
  }

 private:
  // ARG NAME[=DEFAULT]..., ENV NAME=VALUE... and ENV NAME VALUE.
  void Define(const Instruction& in, Scope& scope, bool environment) {
    const std::string_view s = in.text;
    auto word = stage::NextWord(s, 0);
    if (environment && word.first < word.second &&
        s.substr(word.first, word.second - word.first).find('=') == std::string_view::npos) {
      // The old form: the rest of the line is the value.
      size_t v = word.second;
      while (v < s.size() && dockerfile::IsBlank(s[v])) ++v;
      // The fourth value, the place of the variable's name in the file, identifies the definition;
      // uses_ is keyed by it.
      Variable var{true, stage::Expand(s, in.at, v, s.size(), scope, Quoting::kShell), in.line,
                   in.at.empty() ? 0 : in.at[word.first], true};
      scope.envs[std::string(s.substr(word.first, word.second - word.first))] = std::move(var);
      return;
    }
    for (; word.first < word.second; word = stage::NextWord(s, word.second)) {
      const std::string_view w = s.substr(word.first, word.second - word.first);
      const size_t eq = w.find('=');
      // Without '=', eq is npos and substr takes the whole word as the name.
      const std::string name(w.substr(0, eq));
      // Starts without a value, which is how ARG NAME with no default stays. Where a stage's ARG
      // NAME matches a global one, the global variable is copied whole, line and definition
      // included. Two stages that redeclare one global ARG therefore share a key in uses_, and
      // CheckShared can compare them.
      Variable var{false, {}, in.line, in.at[word.first], environment};
      if (eq != std::string_view::npos) {
        var.hasValue = true;
        var.value = stage::Expand(s, in.at, word.first + eq + 1, word.second, scope, Quoting::kShell);
      } else if (&scope != &global_) {
        // A stage's ARG NAME takes the default of the ARG before the first FROM.
        if (auto g = global_.args.find(name); g != global_.args.end()) var = g->second;
      }
      (environment ? scope.envs : scope.args)[name] = std::move(var);
    }
  }

  void From(const Instruction& in) {
    const std::string_view s = in.text;
    DockerStage st;
    st.line = in.line;
    std::optional<std::pair<size_t, size_t>> platform;
    auto word = stage::NextWord(s, 0);
    for (; word.first < word.second; word = stage::NextWord(s, word.second)) {
      const std::string_view w = s.substr(word.first, word.second - word.first);
      if (!w.starts_with("--")) break;
      // 11 is the length of "--platform=". The range is kept as positions in the instruction's
      // text so that it can be expanded later along with its byte places.
      if (w.starts_with("--platform=")) platform = std::make_pair(word.first + 11, word.second);
      if (w == "--platform") {
        word = stage::NextWord(s, word.second);
        platform = word;
      }
    }
    const std::string written(s.substr(word.first, word.second - word.first));
    // FROM sees the global ARGs alone; variables of earlier stages do not reach it.
    const Expanded image = stage::Expand(s, in.at, word.first, word.second, global_, Quoting::kShell);
    st.image = image.text;
    const auto as = stage::NextWord(s, word.second);
    if (lower(s.substr(as.first, as.second - as.first)) == "as") {
      const auto name = stage::NextWord(s, as.second);
      st.name = std::string(s.substr(name.first, name.second - name.first));
    }
    Scope scope;
    // A stage built from an earlier one, by name or by number.
    for (size_t i = implicit() ? 1 : 0; i < out_.stages.size(); ++i) {
      const DockerStage& p = out_.stages[i];
      if ((!p.name.empty() && lower(p.name) == lower(st.image)) || std::to_string(i - (implicit() ? 1 : 0)) == st.image)
        st.parent = i;
    }
    // The parent is complete by now, so its facts are copied as they ended. ENVs carry over, ARGs
    // do not, and installs and variables stay with the parent. No notice is given here, since the
    // stage that named the image has already given it.
    if (st.parent) {
      const DockerStage& p = out_.stages[*st.parent];
      st.archive = p.archive;
      st.alias = p.alias;
      st.unknown = p.unknown;
      st.stamps = p.stamps;
      st.sources = p.sources;
      scope.envs = scopes_[*st.parent].envs;
    } else {
      stage::ImageRelease r = stage::ReadImageRelease(image.text);
      // The reason is replaced only if the release could not be read; one that was read despite a
      // missing variable is kept.
      if (!r.unknown.empty() && (image.unread || !image.missing.empty())) r.unknown = VariableReason(image);
      st.archive.distribution = r.distribution;
      st.archive.release = r.release;
      st.archive.architecture = r.architecture;
      st.alias = r.alias;
      st.unknown = r.unknown;
      if (!r.unknown.empty()) {
        Notice(StageNotice::kUnknownBase, in.line, written,
               "the release of " + written + " cannot be told: " + r.unknown + "; this machine's apt is used for it");
      } else if (!r.alias.empty()) {
        // Pushed directly because Notice() marks what it adds as unpinned, and an alias still
        // yields a release to pin against.
        out_.notices.push_back(StageNotice{StageNotice::kAlias, in.line, written,
                                           written + " is read as " + r.release + ", what " + r.alias +
                                               " names in January 2027; name the release to keep it so",
                                           false});
      }
    }
    if (platform) {
      const std::string p(s.substr(platform->first, platform->second - platform->first));
      const Expanded e = stage::Expand(s, in.at, platform->first, platform->second, global_, Quoting::kShell);
      // With --platform=$BUILDPLATFORM and no such ARG, the missing names are all docker's own, so
      // this machine's architecture is meant and no notice is due. --platform=$FOO with FOO
      // undefined does get one.
      const bool machines =
          !e.unread && !e.missing.empty() && std::all_of(e.missing.begin(), e.missing.end(), isPlatformVariable);
      const std::string arch = stage::PlatformArchitecture(e.text);
      if (!arch.empty()) {
        // Overrides the architecture taken from the image or the parent, so this must come after
        // both branches above.
        st.archive.architecture = arch;
      } else if (!machines) {
        Notice(StageNotice::kPlatformUnread, in.line, p,
               "--platform=" + p + " names no architecture read here; this machine's is used");
      }
    }
    out_.stages.push_back(std::move(st));
    scopes_.push_back(std::move(scope));
  }

  // Why an image written with variables cannot be told.
  std::string VariableReason(const Expanded& image) const {
    if (image.missing.empty()) return "it is not written out in the file";
    const std::string& name = image.missing.front();
    if (global_.args.contains(name)) return "ARG " + name + " has no default";
    return name + " is no ARG before the first FROM";
  }

  bool implicit() const { return !out_.stages.empty() && out_.stages.front().line == 0; }

  void Notice(StageNotice::Kind kind, size_t line, std::string subject, std::string text) {
    out_.notices.push_back(StageNotice{kind, line, std::move(subject), std::move(text), true});
  }

  void AddFacts(stage::RunFacts& facts) {
    DockerStage& st = out_.stages.back();
    for (std::string& a : facts.architectures) {
      std::vector<std::string>& added = st.archive.addedArchitectures;
      // Leaves out the stage's native architecture and repeats, including those a parent stage
      // added.
      if (a != st.archive.architecture && std::find(added.begin(), added.end(), a) == added.end())
        added.push_back(std::move(a));
    }
    for (StageStamp& s : facts.stamps) {
      for (const StageStamp& other : st.stamps) {
        // Compares with inherited stamps too, so a child stage naming another snapshot than its
        // parent is an error. Naming the same stamp again is fine. Once an error is set it stays,
        // so the first conflict is the one reported.
        if (other.stamp == s.stamp || out_.error) continue;
        out_.error = DockerfileError{s.line, "two snapshot stamps in one stage: " + other.stamp + " at line " +
                                                 std::to_string(other.line) + " and " + s.stamp + " at line " +
                                                 std::to_string(s.line)};
      }
      // The first stamp decides the snapshot. It is copied here before the next line moves s away.
      if (st.archive.snapshot.empty()) st.archive.snapshot = s.stamp;
      st.stamps.push_back(std::move(s));
    }
    for (StageSource& s : facts.sources) st.sources.push_back(std::move(s));
    for (StageNotice& n : facts.notices) out_.notices.push_back(std::move(n));
  }

  // Places the installs that begin up to line in the current stage and
  // reads their $NAME operands with its variables.
  void ResolveInstalls(size_t line, const std::vector<std::string>& shellSet) {
    // Relies on the installs being in line order and on a stage being open; callers see to the
    // latter.
    while (next_ < reading_.installs.size() && reading_.installs[next_].line <= line) {
      const DockerInstall& install = reading_.installs[next_];
      out_.stages.back().installs.push_back(next_);
      for (size_t k = 0; k < install.operands.size(); ++k)
        if (install.operands[k].kind == DockerOperand::kNotLiteral) Operand(install, next_, k, shellSet);
      ++next_;
    }
  }

  void Operand(const DockerInstall& install, size_t index, size_t k, const std::vector<std::string>& shellSet) {
    const DockerOperand& op = install.operands[k];
    const std::string written(text_.substr(op.begin, op.end - op.begin));
    // The exec form has no shell to expand $NAME, so its operand gets no name and is reported as
    // unread.
    const std::string name = install.execForm ? "" : variableName(op.word);
    if (name.empty()) {
      Notice(StageNotice::kOperandUnread, op.line, written,
             written + " is not $NAME or ${NAME} of an ARG or ENV; it is not pinned");
      return;
    }
    const Variable* v = scopes_.back().Find(name);
    // A name the shell sets in this RUN is refused even when an ARG or ENV has it, as the file's
    // default may not be what apt receives.
    if (std::find(shellSet.begin(), shellSet.end(), name) != shellSet.end() || v == nullptr) {
      Notice(StageNotice::kOperandShell, op.line, written,
             written + " is set by the shell or the build, not by an ARG or ENV of the file; it is not pinned");
      return;
    }
    if (!v->hasValue) {
      Notice(StageNotice::kOperandNoDefault, op.line, written,
             written + " comes from ARG " + name + ", which has no default; it is not pinned");
      return;
    }
    StageVariableOperand found{index, k, name, v->line, {}};
    const Expanded& value = v->value;
    bool plain = !value.unread && value.missing.empty();
    // Splits the value at blanks and newlines: "curl vim" gives the ranges 0 to 4 and 5 to 8. One
    // unfit word ends the loop and rejects the whole default, so no default is pinned in part.
    for (size_t i = 0; plain && i < value.text.size();) {
      while (i < value.text.size() && (dockerfile::IsBlank(value.text[i]) || value.text[i] == '\n')) ++i;
      const size_t b = i;
      while (i < value.text.size() && !dockerfile::IsBlank(value.text[i]) && value.text[i] != '\n') ++i;
      if (b == i) break;
      const std::string word = value.text.substr(b, i - b);
      // The span recorded below is begin plus the word's length, which is right only if the word's
      // bytes lie side by side in the file; hence the Contiguous check.
      plain = isPlainName(word) && value.Contiguous(b, i);
      if (!plain) break;
      const size_t begin = value.at[b];
      found.names.push_back(
          DockerOperand{begin, begin + word.size(), begin, begin + word.size(), lines_.LineOf(begin), word});
    }
    // An empty or blank default passes the loop with no names and is refused here.
    if (!plain || found.names.empty()) {
      Notice(StageNotice::kOperandNotPlain, op.line, written,
             written + "'s default at line " + std::to_string(v->line) +
                 " is not a plain list of package names written out; it is not pinned");
      return;
    }
    // A quoted operand is accepted when its default is a single name, since quoting changes
    // nothing there.
    if (found.names.size() > 1 && written.starts_with('"')) {
      Notice(StageNotice::kOperandQuoted, op.line, written,
             written + " is quoted: apt gets the names of its default as one word; it is not pinned");
      return;
    }
    // Recorded only for operands that passed the checks above. An ENV inherited by a child stage
    // keeps its definition, so uses in parent and child meet under one key.
    uses_[v->definition].push_back(Use{out_.stages.size() - 1, index, k});
    out_.stages.back().variables.push_back(std::move(found));
  }

  // Places the installs before the next FROM's line in the current stage; a
  // file whose installs come before any FROM gets a stage of line 0 for them.
  void FinishStage(size_t nextLine) {
    const size_t last = nextLine == static_cast<size_t>(-1) ? nextLine : nextLine - 1;
    if (out_.stages.empty() && next_ < reading_.installs.size() && reading_.installs[next_].line <= last) {
      out_.stages.emplace_back();
      scopes_.emplace_back();
    }
    if (!out_.stages.empty()) ResolveInstalls(last, {});
  }

  // A default can hold the pins of one archive only.
  void CheckShared() {
    for (const auto& [definition, uses] : uses_) {
      bool differ = false;
      // Compares whole archives, so two bookworm stages with different snapshots or added
      // architectures differ as well. Checking against the first use is enough, as equality
      // carries over.
      for (const Use& u : uses) differ = differ || out_.stages[u.stage].archive != out_.stages[uses[0].stage].archive;
      if (!differ) continue;
      for (const Use& u : uses) {
        std::vector<StageVariableOperand>& vars = out_.stages[u.stage].variables;
        // Every use is withdrawn, the first stage's too: with ARG PKGS=curl used in a bookworm and
        // a trixie stage, neither keeps its pin place. Entries are found by install and operand
        // because erasing shifts positions in vars.
        std::erase_if(vars,
                      [&](const StageVariableOperand& v) { return v.install == u.install && v.operand == u.operand; });
        const DockerOperand& op = reading_.installs[u.install].operands[u.operand];
        const std::string written(text_.substr(op.begin, op.end - op.begin));
        Notice(StageNotice::kOperandStages, op.line, written,
               written + "'s default serves stages with different archives; it is not pinned");
      }
    }
  }

  std::string_view text_;
  // Held by reference, so the reading must outlive the reader; next_ and the indices in Use count
  // into its installs.
  const DockerfileReading& reading_;
  Lines lines_;
  Scope global_;               // the ARGs before the first FROM
  std::vector<Scope> scopes_;  // each stage's
  DockerStages out_;
  size_t next_ = 0;  // the first install not yet placed
  // Accepted uses grouped by the file position of the ARG or ENV that holds the default.
  std::map<size_t, std::vector<Use>> uses_;
};

}  // namespace

// The reading must come from this same text, since its operands' byte offsets are used to cut
// pieces out of it.
DockerStages ReadDockerStages(std::string_view text, const DockerfileReading& reading) {
  return StageReader(text, reading).Read();
}

}  // namespace brimlet
