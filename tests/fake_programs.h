// A run directory for black-box tests that stand fake programs (apt-cache,
// say) in for the machine's own, first on PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace fake {

using Args = std::vector<std::string>;

// A temporary directory with ./brimlet linked to the built program and an
// empty bin/ directory that comes first on PATH.
class Bench {
 public:
  Bench();

  const harness::TempDir& dir() const { return dir_; }
  std::string operator/(std::string_view name) const { return dir_ / name; }
  // The directory where the fake programs go.
  std::string Bin() const { return dir_ / "bin"; }

  // Writes bin/NAME (or NAME, when it holds a slash, below the directory)
  // as a /bin/sh script with body; every "@DIR@" in body becomes the
  // directory's path. Returns the script's path.
  std::string Program(std::string_view name, std::string_view body, int mode = 0755) const;

  // Options that run ./brimlet in the directory with PATH = bin, then the
  // system's directories, and PWD set to match.
  harness::Options Options() const;
  harness::Result Run(const Args& args) const { return Run(args, Options()); }
  harness::Result Run(const Args& args, const harness::Options& opts) const;

  // The log of ./brimlet, dates masked.
  std::string Log() const;
  std::string LogPath() const { return dir_ / "brimlet.log"; }

 private:
  harness::TempDir dir_;
};

// The words of a file written by `printf '%s\0' "$@"`: each ended by a NUL.
std::vector<std::string> ReadWords(const std::string& path);

// Runs the built program with its standard output on a pipe whose reading
// end is already closed, so that its first write there fails, and with
// SIGPIPE at its default action. Standard error is collected as usual.
harness::Result RunIntoBrokenPipe(const Args& args, const harness::Options& opts);

}  // namespace fake
