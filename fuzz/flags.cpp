// The flag parser. The input is an argument list, one argument per run of
// bytes between NUL bytes (as in a real argument vector). Whatever the
// arguments: the parser returns; the positional arguments are the list's
// tail, starting at a non-flag or after "--"; a parsed result rendered back
// as canonical flags parses to the same result; a failure message has one
// of the parser's forms.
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

  std::vector<std::string> canonical = {
      f.debug ? "--debug=true" : "-debug=0",
      f.noInstallRecommends ? "-no-install-recommends=T" : "--no-install-recommends=f",
      "-replayfile=" + f.replayFilename, "--"};
  canonical.insert(canonical.end(), rest.begin(), rest.end());
  const brimlet::Expected<brimlet::CommandLine> parsed = brimlet::ParseFlags(canonical);
  FUZZ_REQUIRE(parsed && std::holds_alternative<brimlet::Flags>(*parsed), "canonical flags parse");
  const brimlet::Flags& again = std::get<brimlet::Flags>(*parsed);
  FUZZ_REQUIRE(again.debug == f.debug && again.noInstallRecommends == f.noInstallRecommends &&
                   again.replayFilename == f.replayFilename && again.positional == rest,
               "canonical flags give the same result");
}

void CheckError(const std::string& m) {
  static constexpr std::string_view kForms[] = {"bad flag syntax: -", "flag provided but not defined: -",
                                                "invalid boolean value \"", "flag needs an argument: -replayfile"};
  bool known = false;
  for (std::string_view form : kForms) known = known || m.starts_with(form);
  FUZZ_REQUIRE(known, "a failure message has one of the parser's forms");
  if (m.starts_with("invalid boolean value \"")) {
    FUZZ_REQUIRE(m.ends_with("\" for -debug: parse error") || m.ends_with("\" for -no-install-recommends: parse error"),
                 "the boolean message names a boolean flag");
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
  const std::string usage = brimlet::Usage(args.empty() ? "" : args[0]);
  FUZZ_REQUIRE(usage.starts_with("Usage of " + (args.empty() ? "" : args[0]) + ":\n  -check\n"),
               "the usage text names the program and starts with -check");
  return 0;
}
