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
#include "apt.h"
#include "text.h"
#include "format.h"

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

class FakeExecutor : public brimlet::Executor {
 public:
  explicit FakeExecutor(std::vector<std::string_view> answers) : answers_(std::move(answers)) {}

  brimlet::Expected<brimlet::ExecutionPtr> Exec(std::string_view name, const std::vector<std::string>& arg) override {
    std::string_view out;
    if (calls_ == 0) {
      FUZZ_REQUIRE(name == "apt-cache", "the first run is apt-cache");
      std::vector<std::string> want = {"--quiet=0", "--no-all-versions", "show"};
      want.insert(want.end(), kNames.begin(), kNames.end());
      FUZZ_REQUIRE(arg == want, "apt-cache gets the options and every name");
    } else if (name == "apt-cache") {
      FUZZ_REQUIRE(providerRuns == 0, "the providers are listed once");
      FUZZ_REQUIRE(arg.size() > 3 && arg[0] == "--quiet=0" && arg[1] == "--no-all-versions" && arg[2] == "show",
                   "the providers' listing has the options of the first");
      providers.assign(arg.begin() + 3, arg.end());
      ++providerRuns;
    } else {
      FUZZ_REQUIRE(providerRuns == 0, "no resolver runs after the providers' listing");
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
    return std::make_shared<const brimlet::Execution>(
        brimlet::Execution{brimlet::CmdLine(name, arg), std::string(out), 0});
  }

  std::vector<std::string> resolved;  // names handed to the resolver, in order
  std::vector<std::string> providers;  // names of the providers' listing
  int providerRuns = 0;

 private:
  std::vector<std::string_view> answers_;
  size_t calls_ = 0;
};

// The listing as the rules tell it, line by line with plain searches:
// paragraphs cut at "\n\n", lines at "\n", key and value at the first colon;
// every purely-virtual notice resolved in line order from the next answer;
// a paragraph with problems gives its problems and no records. Then every
// name must be accounted for, and the providers get the versions of one
// more listing.
struct Listing {
  std::vector<brimlet::AptPackage> items;
  std::optional<std::string> err;
  std::vector<std::string> resolved;   // the names of the resolver runs
  std::vector<std::string> providers;  // the names of the providers' listing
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

bool AllOf(std::string_view s, std::string_view extra, bool upper) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (upper && c >= 'A' && c <= 'Z') ||
                    extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}
bool Alnum(char c, bool upper) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (upper && c >= 'A' && c <= 'Z');
}
bool Name(std::string_view s) { return !s.empty() && Alnum(s[0], false) && AllOf(s, "+-.", false); }
bool Version(std::string_view s) { return !s.empty() && Alnum(s[0], true) && AllOf(s, ".+~-:", true); }
bool NameWithArch(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return Name(s);
  const std::string_view arch = s.substr(colon + 1);
  return Name(s.substr(0, colon)) && !arch.empty() && Alnum(arch[0], false) && AllOf(arch, "-", false);
}
std::string_view Base(std::string_view n) { return n.substr(0, std::min(n.find_first_of(":=/"), n.size())); }

struct Resolution {
  std::optional<brimlet::AptPackage> pkg;
  std::optional<std::string> err;
};

Resolution Resolve(std::string_view name, std::string_view out) {
  if (out.starts_with("E: ") || out.starts_with("N: ") || out.starts_with("W: "))
    return {std::nullopt, "unable to resolve virtual package '" + std::string(name) +
                              "'; apt-cache showpkg output below:\n" + std::string(out)};
  if (brimlet::Trim(out) == "Reverse Provides:")
    return {std::nullopt,
            "virtual package '" + std::string(name) + "' has no concrete package providers"};
  const std::vector<std::string_view> f = Cut(out, " ", 3);
  if (f.size() < 2)
    return {std::nullopt,
            "unable to parse space delimited line's package name and version from apt-cache "
            "showpkg output below:\n" +
                std::string(out)};
  const std::string_view n = brimlet::Trim(f[0]), v = brimlet::Trim(f[1]);
  if (!NameWithArch(n))
    return {std::nullopt, "invalid package name " + brimlet::Quote(n) + " among the providers of virtual package " +
                              brimlet::Quote(name)};
  if (!Version(v))
    return {std::nullopt, "invalid version " + brimlet::Quote(v) + " of provider '" + std::string(n) +
                              "' of virtual package " + brimlet::Quote(name)};
  return {brimlet::AptPackage{std::string(n), std::string(v)}, std::nullopt};
}

struct Show {
  std::vector<brimlet::AptPackage> records, providers;
  std::vector<std::string> virtualNames;
  std::vector<std::string> problems;
};

Show ReadShow(std::string_view text, bool resolve, const std::vector<std::string_view>& answers, size_t& next,
              std::vector<std::string>& resolved) {
  Show s;
  for (std::string_view piece : Cut(text, "\n\n", SIZE_MAX)) {
    piece = brimlet::Trim(piece);
    if (piece.empty()) continue;
    std::optional<brimlet::AptPackage> current;
    std::vector<brimlet::AptPackage> records;
    std::vector<std::string> names;
    std::vector<std::string> msgs;
    auto add = [&](std::string m) {
      if (std::find(msgs.begin(), msgs.end(), m) == msgs.end()) msgs.push_back(std::move(m));
    };
    for (std::string_view line : Cut(piece, "\n", SIZE_MAX)) {
      line = brimlet::Trim(line);
      const size_t colon = line.find(':');
      if (line.empty() || colon == std::string_view::npos) continue;
      const std::string_view key = brimlet::Trim(line.substr(0, colon));
      const std::string_view value = brimlet::Trim(line.substr(colon + 1));
      if (key == "Package") {
        current = brimlet::AptPackage{std::string(value), ""};
      } else if (key == "Version") {
        if (current) current->Version = std::string(value);
      } else if (key == "N" && value.find("as it is purely virtual") != std::string_view::npos) {
        const std::vector<std::string_view> f = Cut(value, "'", 4);
        if (f.size() < 3) {
          add(std::string(line));
          continue;
        }
        names.emplace_back(brimlet::Trim(f[2]));
        if (!resolve) continue;
        const std::string_view answer = next < answers.size() ? answers[next] : "";
        ++next;
        resolved.emplace_back(brimlet::Trim(f[2]));
        Resolution r = Resolve(brimlet::Trim(f[2]), answer);
        if (r.pkg) records.push_back(*r.pkg);
        if (r.err) add(*r.err);
      } else if ((key == "N" && (value.starts_with("Unable to locate package") ||
                                 ((value.starts_with("Version '") || value.starts_with("Release '")) &&
                                  value.ends_with("' was not found")))) ||
                 key == "E") {
        add(std::string(line));
      }
    }
    if (current && !Name(current->Name))
      add("invalid package name " + brimlet::Quote(current->Name) + " in apt-cache show output");
    else if (current && !Version(current->Version))
      add("invalid version " + brimlet::Quote(current->Version) + " of package '" + current->Name +
          "' in apt-cache show output");
    if (!msgs.empty()) {
      for (auto& m : msgs) s.problems.push_back(std::move(m));
      continue;
    }
    if (current) s.records.push_back(*current);
    for (auto& p : records) s.providers.push_back(std::move(p));
    for (auto& n : names) s.virtualNames.push_back(std::move(n));
  }
  return s;
}

Listing List(const std::vector<std::string_view>& answers) {
  Listing l;
  size_t next = 1;  // the answer of the next run
  Show first = ReadShow(answers[0], true, answers, next, l.resolved);
  std::vector<std::string> problems = std::move(first.problems);
  if (problems.empty()) {
    for (const std::string& name : kNames) {
      bool found = false;
      for (const auto& r : first.records) found = found || r.Name == Base(name);
      for (const auto& v : first.virtualNames) found = found || Base(v) == Base(name);
      const std::string problem = "apt-cache gave no record for package '" + name + "'";
      if (!found && std::find(problems.begin(), problems.end(), problem) == problems.end())
        problems.push_back(problem);
    }
  }
  if (problems.empty() && !first.providers.empty()) {
    for (const auto& p : first.providers)
      if (std::find(l.providers.begin(), l.providers.end(), p.Name) == l.providers.end())
        l.providers.push_back(p.Name);
    const std::string_view answer = next < answers.size() ? answers[next] : "";
    std::vector<std::string> none;
    Show second = ReadShow(answer, false, answers, next, none);
    if (!second.problems.empty()) {
      std::string joined;
      for (size_t i = 0; i < second.problems.size(); ++i) joined += (i ? "\n" : "") + second.problems[i];
      problems.push_back(joined);
    } else {
      for (auto& p : first.providers) {
        const brimlet::AptPackage* match = nullptr;
        for (const auto& r : second.records)
          if (match == nullptr && r.Name == Base(p.Name)) match = &r;
        const std::string problem = "apt-cache gave no record for provider '" + p.Name + "'";
        if (match != nullptr)
          p.Version = match->Version;
        else if (std::find(problems.begin(), problems.end(), problem) == problems.end())
          problems.push_back(problem);
      }
    }
  }
  for (auto& r : first.records) l.items.push_back(std::move(r));
  for (auto& p : first.providers) l.items.push_back(std::move(p));
  if (!problems.empty()) {
    std::string err = problems[0];
    for (size_t i = 1; i < problems.size(); ++i) err += "\n" + problems[i];
    l.err = std::move(err);
  }
  return l;
}

bool ByNameThenVersion(const brimlet::AptPackage& x, const brimlet::AptPackage& y) {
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
  auto [pkgs, err] = brimlet::GetAptPackages(executor, kNames);

  for (const std::string& name : executor.resolved) {
    FUZZ_REQUIRE(brimlet::Trim(name) == name, "a resolver name is trimmed");
    FUZZ_REQUIRE(show.find(name) != std::string_view::npos, "a resolver name comes from apt's text");
  }
  FUZZ_REQUIRE(std::is_sorted(pkgs.Items.begin(), pkgs.Items.end(),
                              [](const auto& x, const auto& y) { return x.Name < y.Name; }),
               "the list is sorted by name");

  Listing want = List(answers);
  FUZZ_REQUIRE(executor.resolved == want.resolved, "one resolver run for each notice, in order");
  FUZZ_REQUIRE(executor.providers == want.providers, "each provider listed once, in the order met");
  FUZZ_REQUIRE(err == want.err, "the problems are those the lines give");
  std::vector<brimlet::AptPackage> got = pkgs.Items;
  std::sort(got.begin(), got.end(), ByNameThenVersion);
  std::sort(want.items.begin(), want.items.end(), ByNameThenVersion);
  FUZZ_REQUIRE(got == want.items, "the records are those the lines give");
  return 0;
}
