// The command line's flags: -check, -closure, -debug, -no-install-recommends,
// -replayfile, -version and -write, with one or two dashes, ahead of the command.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace brimlet {

struct Flags {
  bool debug = false;
  bool noInstallRecommends = false;  // install-list: apt-get --no-install-recommends
  bool check = false;                // pin-dockerfile: show what would change, write nothing
  bool closure = false;              // pin-dockerfile: pin what each install brings in too
  bool write = false;                // pin-dockerfile: rewrite the files in place
  std::string replayFilename;
  std::vector<std::string> positional;  // the command and its operands
};

// -h or -help: the usage text is asked for.
struct HelpRequest {
  bool operator==(const HelpRequest&) const = default;
};
// -version: the version line is asked for.
struct VersionRequest {
  bool operator==(const VersionRequest&) const = default;
};

// What the command line asks for: a run with its flags, or a request.
using CommandLine = std::variant<Flags, HelpRequest, VersionRequest>;

// Parses the arguments that follow the invocation path; a malformed flag is
// the failure, with the parser's message. Never exits.
Expected<CommandLine> ParseFlags(const std::vector<std::string>& args);

// Whether name, without dashes or value, is one of the flags above.
bool IsFlagName(std::string_view name);

// The usage text, naming the program by its invocation path.
std::string Usage(std::string_view invocation_path);

// The version line of -version: the program's name and version.
std::string VersionLine(std::string_view version);

}  // namespace brimlet
