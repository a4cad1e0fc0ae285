// The reading of apt's output. The input holds the answers of an in-memory
// executor, separated by NUL bytes: first the output of the apt-cache run,
// then the outputs of the resolver pipelines in the order they run. Every
// run succeeds, so the readers must return, never end the program. The
// result is checked against the text: sorted by name, every item taken from
// a Package and Version line or from a resolver's first two fields, every
// resolver name quoted so that the shell sees exactly one word.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "internal/common/apt.h"
#include "internal/common/strings.h"

namespace {

const std::vector<std::string> kNames = {"a", "b"};
constexpr std::string_view kPipeHead = "apt-cache showpkg ";
constexpr std::string_view kPipeTail = " | grep -A 1 \"Reverse Provides\" | tail -1";

// Reads one shell word made of safe characters and single-quoted parts, as
// the shell would; false when any other character stands unquoted.
bool ShellWord(std::string_view w, std::string& out) {
  static constexpr std::string_view kSafe = "+-.:_/=@%,";
  for (size_t i = 0; i < w.size();) {
    const char c = w[i];
    if (c == '\'') {
      const size_t close = w.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      out.append(w.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '\\' && i + 1 < w.size() && w[i + 1] == '\'') {
      out.push_back('\'');
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSafe.find(c) != std::string_view::npos) {
      out.push_back(c);
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

class FakeExecutor : public exec::Executor {
 public:
  explicit FakeExecutor(std::vector<std::string_view> answers) : answers_(std::move(answers)) {}

  exec::ExecutionPtr Exec(std::string_view name, const std::vector<std::string>& arg) override {
    std::string_view out;
    if (calls_ == 0) {
      FUZZ_REQUIRE(name == "apt-cache", "the first run is apt-cache");
      std::vector<std::string> want = {"--quiet=0", "--no-all-versions", "show"};
      want.insert(want.end(), kNames.begin(), kNames.end());
      FUZZ_REQUIRE(arg == want, "apt-cache gets the options and every name");
    } else {
      FUZZ_REQUIRE(name == "bash" && arg.size() == 2 && arg[0] == "-c", "a resolver runs bash -c");
      std::string_view pipe = arg[1];
      FUZZ_REQUIRE(pipe.starts_with(kPipeHead) && pipe.ends_with(kPipeTail) &&
                       pipe.size() >= kPipeHead.size() + kPipeTail.size(),
                   "the resolver pipeline has its fixed shape");
      pipe.remove_prefix(kPipeHead.size());
      pipe.remove_suffix(kPipeTail.size());
      std::string word;
      FUZZ_REQUIRE(ShellWord(pipe, word), "the name reaches the shell as one quoted word");
      resolved.push_back(std::move(word));
    }
    if (calls_ < answers_.size()) out = answers_[calls_];
    answerText.emplace_back(out);
    ++calls_;
    // Exit status 0 always: the readers alone decide what the text means.
    return std::make_shared<const exec::Execution>(
        exec::Execution{exec::CmdLine(name, arg), std::string(out), 0});
  }

  std::vector<std::string> resolved;    // names handed to the resolver
  std::vector<std::string> answerText;  // what each run answered

 private:
  std::vector<std::string_view> answers_;
  size_t calls_ = 0;
};

size_t CountOf(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> answers;
  for (size_t pos = 0;;) {
    const size_t nul = input.find('\0', pos);
    answers.push_back(input.substr(pos, nul == std::string_view::npos ? nul : nul - pos));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  const std::string_view show = answers[0];

  FakeExecutor executor(answers);
  auto [pkgs, err] = common::GetAptPackages(executor, kNames);

  FUZZ_REQUIRE(!err || !err->empty(), "an error has a text");
  FUZZ_REQUIRE(executor.resolved.size() <= CountOf(show, "as it is purely virtual"),
               "one resolver run at most for each purely-virtual notice");
  for (const std::string& name : executor.resolved) {
    FUZZ_REQUIRE(common::Trim(name) == name, "a resolver name is trimmed");
    FUZZ_REQUIRE(show.find(name) != std::string_view::npos, "a resolver name comes from apt's text");
  }

  // What the lines of apt's text and the resolvers' answers can give.
  std::set<std::string_view> names, versions = {""};
  for (const common::SplitLine& line : common::GetSplitLines(show, ":", 2)) {
    if (line.Words.size() < 2) continue;
    if (line.Words[0] == "Package") names.insert(line.Words[1]);
    if (line.Words[0] == "Version") versions.insert(line.Words[1]);
  }
  std::set<std::pair<std::string_view, std::string_view>> provided;
  for (size_t i = 1; i < executor.answerText.size(); ++i) {
    const common::SplitLine s = common::GetSplitLine(executor.answerText[i], " ", 3);
    if (s.Words.size() >= 2) provided.emplace(s.Words[0], s.Words[1]);
  }
  FUZZ_REQUIRE(std::is_sorted(pkgs.Items.begin(), pkgs.Items.end(),
                              [](const auto& x, const auto& y) { return x.Name < y.Name; }),
               "the list is sorted by name");
  for (const common::AptPackage& p : pkgs.Items) {
    const bool fromShow = names.contains(p.Name) && versions.contains(p.Version);
    FUZZ_REQUIRE(fromShow || provided.contains({p.Name, p.Version}),
                 "each item comes from a Package line or a resolver's answer");
  }
  return 0;
}
