// The command line's flags, one or two dashes, ahead of the command. One
// table (kFlagTable in flags.cpp) makes the parser, the flags' part of the
// usage text and the hint for a flag given after the command; which command
// a flag belongs to is the command table's to say (commands.h).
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
  bool installedHere = false;        // -installed-here (pin-dockerfile): this machine's installed set
  bool strict = false;               // -strict (pin-dockerfile): what is not fully pinned is a change
  std::string replayFilename;
  std::string logFilename;         // -log FILE; empty: the invocation path with ".log"
  std::string release;             // -release NAME; empty: none given
  std::vector<std::string> archs;  // -arch ARCH[,ARCH...], split at each comma; empty: none given
  std::string snapshot;            // -snapshot STAMP; empty: none given
  // The names of the flags given (without dashes, once each, in the order
  // first given), for the check that each applies to the command.
  std::vector<std::string_view> given;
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

// The names of every flag the parser knows, -h and -help included, in the
// table's order (byte order).
std::vector<std::string_view> FlagNames();

// Whether the flag applies to every command (-debug, -log, -replayfile,
// -version, -h, -help); the others are some commands' own.
bool IsGeneralFlag(std::string_view name);

// What the refusal of an operand that begins with a dash adds, given after
// the command: " It is the flag -NAME: flags go before the command." when
// the word, with one or two dashes and without "=VALUE", is a flag; else "".
std::string FlagHint(std::string_view word);

// The flags' part of the usage text: "Usage of PATH:" and one entry per
// listed flag, in byte order of the names.
std::string FlagsUsage(std::string_view invocation_path);

// The version line of -version: the program's name and version.
std::string VersionLine(std::string_view version);

}  // namespace brimlet
