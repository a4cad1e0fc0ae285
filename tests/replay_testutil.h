// What the black-box tests of a replayed normalized-list share: debug
// records written as they stand in a log, and the program run where no
// apt-cache or bash can be found.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace replay_e2e {

using harness::Options;
using harness::Result;
using harness::TempDir;
using Args = std::vector<std::string>;

inline const std::string kList = "apt-cache --quiet=0 --no-all-versions show";

// A JSON string for the plain text used here: quotes and line feeds escaped.
inline std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out + "\"";
}

inline std::string Json(const std::string& cmd, const std::string& out, int code = 0) {
  return "{\n \"Cmd\": " + Quote(cmd) + ",\n \"CombinedOut\": " + Quote(out) +
         ",\n \"ExitCode\": " + std::to_string(code) + "\n}";
}

// A debug record as the program writes it into its log.
inline std::string Record(const std::string& cmd, const std::string& out, int code = 0) {
  return "2024/05/06 07:08:09 EXECUTION-OBJ-START\n" + Json(cmd, out, code) + "\nEXECUTION-OBJ-END\n";
}

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs dir/brimlet from dir, where no apt-cache or bash can be found.
inline Result RunIn(const TempDir& dir, const Args& args) {
  if (!harness::FileExists(dir / "brimlet")) {
    dir.LinkBinary();
    dir.Write("emptybin/.keep", "");
  }
  Options opts;
  opts.program = dir / "brimlet";
  opts.cwd = dir.path();
  opts.setenv = {"PATH=" + dir / "emptybin", "PWD=" + dir.path()};
  opts.unsetenv = {"APT_CONFIG"};
  return harness::Run(args, opts);
}

}  // namespace replay_e2e
