// The flag parser. The input is an argument list, one argument per run of
// bytes between NUL bytes (as in a real argument vector). Whatever the
// arguments: the parser returns; the positional arguments are the list's
// tail, starting at a non-flag or after "--"; a parsed result rendered back
// as canonical flags parses to the same result; every flag given is one of
// the table's, noted once, and named by the hint; a failure message has one
// of the parser's forms.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check.h"
#include "flags.h"

namespace {

bool LooksLikeFlag(std::string_view s) { return s.size() >= 2 && s[0] == '-'; }

void CheckOk(const std::vector<std::string>& args, const brimlet::Flags& f) {
  const std::vector<std::string>& rest = f.positional;
  FUZZ_REQUIRE(rest.size() <= args.size(), "no more positional arguments than arguments");
  const size_t first = args.size() - rest.size();
  for (size_t i = 0; i < rest.size(); ++i)
    FUZZ_REQUIRE(rest[i] == args[first + i], "the positional arguments are the list's tail");
  if (!rest.empty())
    FUZZ_REQUIRE(!LooksLikeFlag(rest[0]) || (first > 0 && args[first - 1] == "--"),
                 "parsing stops at a non-flag or after --");

  auto flag = [](std::string_view name, bool on) { return "--" + std::string(name) + (on ? "=true" : "=0"); };
  std::string archs;
  for (size_t i = 0; i < f.archs.size(); ++i) archs += (i > 0 ? "," : "") + f.archs[i];
  std::vector<std::string> canonical = {flag("debug", f.debug),   flag("no-install-recommends", f.noInstallRecommends),
                                        flag("check", f.check),   flag("closure", f.closure),
                                        flag("write", f.write),   flag("installed-here", f.installedHere),
                                        flag("strict", f.strict), "-replayfile=" + f.replayFilename,
                                        "-log=" + f.logFilename,  "-release=" + f.release,
                                        "-snapshot=" + f.snapshot};
  canonical.push_back("-arch=" + archs);  // an empty value is no item, as no flag is
  canonical.push_back("--");
  canonical.insert(canonical.end(), rest.begin(), rest.end());
  const brimlet::Expected<brimlet::CommandLine> parsed = brimlet::ParseFlags(canonical);
  FUZZ_REQUIRE(parsed && std::holds_alternative<brimlet::Flags>(*parsed), "canonical flags parse");
  const brimlet::Flags& again = std::get<brimlet::Flags>(*parsed);
  FUZZ_REQUIRE(again.debug == f.debug && again.noInstallRecommends == f.noInstallRecommends && again.check == f.check &&
                   again.closure == f.closure && again.write == f.write && again.installedHere == f.installedHere &&
                   again.strict == f.strict && again.replayFilename == f.replayFilename &&
                   again.logFilename == f.logFilename && again.release == f.release && again.snapshot == f.snapshot &&
                   again.positional == rest,
               "canonical flags give the same result");
  // Each flag given is one the parser knows, noted once; and the hint names it.
  const std::vector<std::string_view> known = brimlet::FlagNames();
  for (size_t i = 0; i < f.given.size(); ++i) {
    FUZZ_REQUIRE(std::find(known.begin(), known.end(), f.given[i]) != known.end(), "a flag given is a known flag");
    FUZZ_REQUIRE(
        std::find(f.given.begin() + static_cast<std::ptrdiff_t>(i) + 1, f.given.end(), f.given[i]) == f.given.end(),
        "a flag given is noted once");
    FUZZ_REQUIRE(!brimlet::FlagHint("-" + std::string(f.given[i])).empty(), "the hint names every flag given");
  }
}

void CheckError(const std::string& m) {
  static constexpr std::string_view kForms[] = {"bad flag syntax: -", "flag provided but not defined: -",
                                                "invalid boolean value \"", "flag needs an argument: -"};
  bool known = false;
  for (std::string_view form : kForms) known = known || m.starts_with(form);
  FUZZ_REQUIRE(known, "a failure message has one of the parser's forms");
  if (m.starts_with("invalid boolean value \"")) {
    static constexpr std::string_view kBooleans[] = {
        "check", "closure", "debug", "installed-here", "no-install-recommends", "strict", "write"};
    bool named = false;
    for (std::string_view b : kBooleans) named = named || m.ends_with("\" for -" + std::string(b) + ": parse error");
    FUZZ_REQUIRE(named, "the boolean message names a boolean flag");
    for (unsigned char c : m) FUZZ_REQUIRE(c >= 0x20 && c != 0x7F, "a quoted value shows no raw control byte");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    for (size_t pos = 0;;) {
      const size_t nul = input.find('\0', pos);
      args.emplace_back(input.substr(pos, nul == std::string_view::npos ? nul : nul - pos));
      if (nul == std::string_view::npos) break;
      pos = nul + 1;
    }
  }
  const brimlet::Expected<brimlet::CommandLine> r = brimlet::ParseFlags(args);
  if (!r) {
    CheckError(r.error().message);
  } else if (const brimlet::Flags* f = std::get_if<brimlet::Flags>(&*r)) {
    CheckOk(args, *f);
  }
  const std::string usage = brimlet::FlagsUsage(args.empty() ? "" : args[0]);
  FUZZ_REQUIRE(usage.starts_with("Usage of " + (args.empty() ? "" : args[0]) + ":\n  -arch ARCH[,ARCH...]\n"),
               "the usage text names the program and starts with -arch");
  return 0;
}
