// The reading of apt's output. The input holds the answers of an in-memory
// executor, separated by NUL bytes: first the output of the apt-cache run,
// then the outputs of the resolver pipelines in the order they run. Every
// run succeeds, so the readers must return, never end the program. The
// result must be sorted by name and equal, records and problem text, to a
// plain line-by-line reading; every resolver name must be quoted so that
// the shell sees exactly one word.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <memory>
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
    ++calls_;
    // Exit status 0 always: the readers alone decide what the text means.
    return std::make_shared<const exec::Execution>(
        exec::Execution{exec::CmdLine(name, arg), std::string(out), 0});
  }

  std::vector<std::string> resolved;  // names handed to the resolver, in order

 private:
  std::vector<std::string_view> answers_;
  size_t calls_ = 0;
};

// The listing as the rules tell it, line by line with plain searches:
// paragraphs cut at "\n\n", lines at "\n", key and value at the first colon;
// every purely-virtual notice resolved in line order from the next answer;
// a paragraph with problems gives its problems and no records.
struct Listing {
  std::vector<common::AptPackage> items;
  std::optional<std::string> err;
  std::vector<std::string> resolved;  // the names of the resolver runs
};

std::vector<std::string_view> Cut(std::string_view text, std::string_view sep, size_t most) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (out.size() + 1 < most) {
    const size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
  out.push_back(text.substr(pos));
  return out;
}

struct Resolution {
  std::optional<common::AptPackage> pkg;
  std::optional<std::string> err;
};

Resolution Resolve(std::string_view name, std::string_view out) {
  if (out.starts_with("E: ") || out.starts_with("N: ") || out.starts_with("W: "))
    return {std::nullopt, "unable to resolve virtual package '" + std::string(name) +
                              "'; apt-cache showpkg output below:\n" + std::string(out)};
  if (common::Trim(out) == "Reverse Provides:")
    return {std::nullopt,
            "virtual package '" + std::string(name) + "' has no concrete package providers"};
  const std::vector<std::string_view> f = Cut(out, " ", 3);
  if (f.size() < 2)
    return {std::nullopt,
            "unable to parse space delimited line's package name and version from apt-cache "
            "showpkg output below:\n" +
                std::string(out)};
  return {common::AptPackage{std::string(common::Trim(f[0])), std::string(common::Trim(f[1]))},
          std::nullopt};
}

Listing List(const std::vector<std::string_view>& answers) {
  Listing l;
  size_t next = 1;  // the answer of the next resolver run
  std::vector<std::string> problems;
  for (std::string_view piece : Cut(answers[0], "\n\n", SIZE_MAX)) {
    piece = common::Trim(piece);
    if (piece.empty()) continue;
    std::optional<common::AptPackage> current;
    std::vector<common::AptPackage> records;
    std::vector<std::string> msgs;
    auto add = [&](std::string m) {
      if (std::find(msgs.begin(), msgs.end(), m) == msgs.end()) msgs.push_back(std::move(m));
    };
    for (std::string_view line : Cut(piece, "\n", SIZE_MAX)) {
      line = common::Trim(line);
      const size_t colon = line.find(':');
      if (line.empty() || colon == std::string_view::npos) continue;
      const std::string_view key = common::Trim(line.substr(0, colon));
      const std::string_view value = common::Trim(line.substr(colon + 1));
      if (key == "Package") {
        current = common::AptPackage{std::string(value), ""};
      } else if (key == "Version") {
        if (current) current->Version = std::string(value);
      } else if (key == "N" && value.find("as it is purely virtual") != std::string_view::npos) {
        const std::vector<std::string_view> f = Cut(value, "'", 4);
        if (f.size() < 3) {
          add(std::string(line));
          continue;
        }
        const std::string_view answer = next < answers.size() ? answers[next] : "";
        ++next;
        l.resolved.emplace_back(common::Trim(f[2]));
        Resolution r = Resolve(common::Trim(f[2]), answer);
        if (r.pkg) records.push_back(*r.pkg);
        if (r.err) add(*r.err);
      } else if ((key == "N" && value.starts_with("Unable to locate package")) || key == "E") {
        add(std::string(line));
      }
    }
    if (!msgs.empty()) {
      for (auto& m : msgs) problems.push_back(std::move(m));
      continue;
    }
    if (current) l.items.push_back(*current);
    for (auto& p : records) l.items.push_back(std::move(p));
  }
  if (!problems.empty()) {
    std::string err = problems[0];
    for (size_t i = 1; i < problems.size(); ++i) err += "\n" + problems[i];
    l.err = std::move(err);
  }
  return l;
}

bool ByNameThenVersion(const common::AptPackage& x, const common::AptPackage& y) {
  return x.Name != y.Name ? x.Name < y.Name : x.Version < y.Version;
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

  for (const std::string& name : executor.resolved) {
    FUZZ_REQUIRE(common::Trim(name) == name, "a resolver name is trimmed");
    FUZZ_REQUIRE(show.find(name) != std::string_view::npos, "a resolver name comes from apt's text");
  }
  FUZZ_REQUIRE(std::is_sorted(pkgs.Items.begin(), pkgs.Items.end(),
                              [](const auto& x, const auto& y) { return x.Name < y.Name; }),
               "the list is sorted by name");

  Listing want = List(answers);
  FUZZ_REQUIRE(executor.resolved == want.resolved, "one resolver run for each notice, in order");
  FUZZ_REQUIRE(err == want.err, "the problems are those the lines give");
  std::vector<common::AptPackage> got = pkgs.Items;
  std::sort(got.begin(), got.end(), ByNameThenVersion);
  std::sort(want.items.begin(), want.items.end(), ByNameThenVersion);
  FUZZ_REQUIRE(got == want.items, "the records are those the lines give");
  return 0;
}
