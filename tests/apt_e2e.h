// What the black-box tests of normalized-list over the real apt-cache share:
// the hermetic cache as a test fixture, the command lines the program runs,
// and debug records as they stand in a log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apt_fixture.h"
#include "apt_suite.h"
#include "harness.h"

namespace apt_e2e {

using harness::AptFixture;
using harness::Options;
using harness::Result;
using harness::TempDir;
using Args = std::vector<std::string>;

inline const std::string kListArgs = "apt-cache --quiet=0 --no-all-versions show";
inline const std::string kListFailed =
    "Encountered error resolving some or all package names, see combined std[out,err] below.\n";
// apt-cache's report when it knows none of the names (it names each twice).
inline const std::string kAllUnknown =
    "Error encountered running apt-cache --quiet=0 --no-all-versions show nosuch\n"
    "Exited with status code 100; see combined std[out,err] below:\n"
    "N: Unable to locate package nosuch\nN: Unable to locate package nosuch\nE: No packages found\n";

inline std::string Pipeline(const std::string& name) {
  return "apt-cache showpkg " + name + " | grep -A 1 \"Reverse Provides\" | tail -1";
}

// Replaces every occurrence of from in text by to.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A JSON string as the debug record writes it, for the ASCII text apt prints here.
inline std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20 || c >= 0x80) ADD_FAILURE() << "byte the test's JSON writer does not handle: " << int(c);
        out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// A debug record as it stands in a log, dates masked.
inline std::string DebugRecord(const std::string& cmd, const std::string& out, int exitCode = 0) {
  return "DATE EXECUTION-OBJ-START\n{\n \"Cmd\": " + JsonString(cmd) + ",\n \"CombinedOut\": " + JsonString(out) +
         ",\n \"ExitCode\": " + std::to_string(exitCode) + "\n}\nEXECUTION-OBJ-END\n";
}

class AptE2eTest : public harness::AptSuite {
 protected:
  // The fixture's apt, in English whatever the caller's locale.
  static Options AptEnv() {
    Options opts;
    opts.setenv = {fx_->env(), "LC_ALL=C"};
    opts.unsetenv = {"LANGUAGE"};
    return opts;
  }

  // What a shell command writes to its standard output and error together,
  // as one pipe receives it: the text the program's executor collects.
  static std::string Combined(const std::string& command) {
    Options opts = AptEnv();
    opts.program = harness::FindInPath("bash");
    Result r = harness::Run({"-c", "exec 2>&1; " + command}, opts);
    EXPECT_EQ(r.status, 0) << command;
    return r.out;
  }

  // Runs dir/brimlet from dir, so that its log is dir/brimlet.log.
  static Result RunIn(const TempDir& dir, const Args& args, Options opts) {
    if (!harness::FileExists(dir / "brimlet")) dir.LinkBinary();
    opts.program = dir / "brimlet";
    opts.cwd = dir.path();
    opts.setenv.push_back("PWD=" + dir.path());
    return harness::Run(args, opts);
  }
};

}  // namespace apt_e2e
