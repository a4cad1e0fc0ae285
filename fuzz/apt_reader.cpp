// The reading of apt's output, with no executor. The input holds apt's
// answers separated by NUL bytes: first the answer of the apt-cache run,
// then the resolver pipelines' answers in the order the notices come, then
// the providers' listing. The reader and the walk must return, never end
// the program; the walk's records, providers, virtual names and problem
// text must equal those of a plain line-by-line reading, the resolver must
// be asked once for each notice in order, and every resolver name must be
// quoted so that the shell sees exactly one word.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apt_internal.h"
#include "check.h"
#include "format.h"
#include "resolve.h"
#include "resolve_internal.h"
#include "text.h"

namespace {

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

// The reading as the rules tell it, line by line with plain searches:
// paragraphs cut at "\n\n", lines at "\n", key and value at the first colon;
// every purely-virtual notice resolved in line order from the next answer;
// a paragraph with problems gives its problems and no records.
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

struct Resolution {
  std::optional<brimlet::AptPackage> pkg;
  std::optional<std::string> err;
};

Resolution Resolve(std::string_view name, std::string_view out) {
  if (out.starts_with("E: ") || out.starts_with("N: ") || out.starts_with("W: "))
    return {std::nullopt, "unable to resolve virtual package '" + std::string(name) +
                              "'; apt-cache showpkg output below:\n" + std::string(out)};
  if (brimlet::Trim(out) == "Reverse Provides:")
    return {std::nullopt, "virtual package '" + std::string(name) + "' has no concrete package providers"};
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
  brimlet::AptPackage provider{std::string(n), std::string(v)};
  provider.origin = brimlet::AptPackage::kProvider;
  provider.Asked = std::string(name);
  return {provider, std::nullopt};
}

struct Show {
  std::vector<brimlet::ShownRecord> records;
  std::vector<brimlet::VirtualName> virtuals;
  std::vector<std::string> problems;
};

Show ReadShow(std::string_view text, bool resolve, const std::vector<std::string_view>& answers, size_t& next,
              std::vector<std::string>& resolved) {
  Show s;
  for (std::string_view piece : Cut(text, "\n\n", SIZE_MAX)) {
    piece = brimlet::Trim(piece);
    if (piece.empty()) continue;
    std::optional<brimlet::AptPackage> current;
    std::string arch;                       // the current record's Architecture line
    bool status = false, filename = false;  // the current record's Status and Filename lines
    std::vector<brimlet::VirtualName> names;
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
        arch.clear();
        status = filename = false;
      } else if (key == "Architecture") {
        if (current) arch = std::string(value);
      } else if (key == "Version") {
        if (current) current->Version = std::string(value);
      } else if (key == "Status") {
        status = current.has_value();
      } else if (key == "Filename") {
        filename = current.has_value();
      } else if (key == "N" && value.find("as it is purely virtual") != std::string_view::npos) {
        const std::vector<std::string_view> f = Cut(value, "'", 4);
        if (f.size() < 3) {
          add(std::string(line));
          continue;
        }
        names.push_back(brimlet::VirtualName{std::string(brimlet::Trim(f[2])), std::nullopt});
        if (!resolve) continue;
        const std::string_view answer = next < answers.size() ? answers[next] : "";
        ++next;
        resolved.emplace_back(brimlet::Trim(f[2]));
        Resolution r = Resolve(brimlet::Trim(f[2]), answer);
        names.back().provider = r.pkg;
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
    if (current) {
      current->InstalledOnly = status && !filename;
      s.records.push_back(brimlet::ShownRecord{*current, arch});
    }
    for (auto& n : names) s.virtuals.push_back(std::move(n));
  }
  return s;
}

std::string Joined(const std::vector<std::string>& problems) {
  std::string out;
  for (size_t i = 0; i < problems.size(); ++i) out += (i ? "\n" : "") + problems[i];
  return out;
}

// Walks one answer with the program's reader and compares it with the model.
void CheckReading(std::string_view text, bool resolve, const std::vector<std::string_view>& answers, size_t& next) {
  size_t modelNext = next;
  std::vector<std::string> wantResolved;
  Show want = ReadShow(text, resolve, answers, modelNext, wantResolved);

  std::vector<std::string> resolved;
  brimlet::Resolver resolver;
  if (resolve) {
    resolver = [&](std::string_view name) -> brimlet::Expected<brimlet::Resolution> {
      FUZZ_REQUIRE(brimlet::Trim(name) == name, "a resolver name is trimmed");
      FUZZ_REQUIRE(text.find(name) != std::string_view::npos, "a resolver name comes from apt's text");
      std::string word;
      FUZZ_REQUIRE(ShellWord(brimlet::ShellQuote(name), word) && word == name,
                   "the name reaches the shell as one quoted word");
      resolved.emplace_back(name);
      const std::string_view answer = next < answers.size() ? answers[next] : "";
      ++next;
      return brimlet::ReadProviderLine(name, answer);
    };
  }
  brimlet::Expected<brimlet::ShowReading> got = brimlet::WalkAnswer(text, resolver);
  FUZZ_REQUIRE(got.has_value(), "a resolver that answers never fails the walk");
  FUZZ_REQUIRE(resolved == wantResolved, "one resolver run for each notice, in order");
  FUZZ_REQUIRE(next == modelNext, "each resolver run takes one answer");
  if (resolve) {
    // The reader's list holds the same notices, problem paragraphs' included.
    std::vector<std::string> listed;
    for (const brimlet::AptItem& item : brimlet::ReadAptShow(text))
      if (item.kind == brimlet::AptItem::kVirtual) listed.emplace_back(item.text);
    FUZZ_REQUIRE(listed == wantResolved, "the reader lists each notice's name, in order");
  }
  FUZZ_REQUIRE(got->problems.Empty() == want.problems.empty() && got->problems.Joined() == Joined(want.problems),
               "the problems are those the lines give");
  FUZZ_REQUIRE(got->records == want.records, "the records are those the lines give");
  FUZZ_REQUIRE(got->virtuals == want.virtuals,
               "the virtual names are those the notices give, each with the provider the resolver gives");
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
  size_t next = 1;  // the answer of the next resolver run
  CheckReading(answers[0], true, answers, next);
  // The providers' listing: the answer after the resolvers', read without resolving.
  const std::string_view providers = next < answers.size() ? answers[next] : "";
  CheckReading(providers, false, answers, next);
  return 0;
}
