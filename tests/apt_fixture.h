// A hermetic apt package cache for black-box tests that run the real apt-cache.
#pragma once

#include <string>
#include <string_view>

#include "harness.h"

namespace harness {

// A small standard set of stanzas: concrete packages, an epoch version (1:2.0-1),
// a multi-line description, a virtual name with one provider and one with several.
//   alpha 1.0-1    (description over several lines)
//   beta  1:2.0-1  Provides: virt-one
//   gamma 3.1-2    Provides: virt-many
//   delta 0.9-1    Provides: virt-many; Depends: ghost-virt (a name nothing provides)
std::string DefaultPackages();

// A small dependency graph for what apt-get would install, each stanza with
// the Filename that apt-get's simulation asks for:
//   chain-a -> chain-b -> chain-c (>= 1:3.0)   a chain, ending in an upgrade
//   diamond-top -> diamond-left, diamond-right -> diamond-base
//   alt-user -> alt-first | alt-second         an alternative
//   rec-top  recommends rec-extra
//   virt-user -> virt-dep, provided by virt-prov
//   conf-a   conflicts with conf-b
//   held-user -> held-lib (>= 2.0), held at 1.0-1
//   done     installed at its candidate
//   replacer conflicts with the installed replaced, which it removes
std::string GraphPackages();

// The dpkg status of GraphPackages: done 1.0-1, chain-c 1:2.0-1 and
// replaced 1.0-1 installed, held-lib 1.0-1 installed and held, and
// local-only 2.0-1 installed from no archive (its record has no Filename).
std::string GraphStatus();

// A hermetic apt cache in a temporary directory: a flat repository without
// Release file, no root, no network, and no cache file, as apt is configured
// in Debian's container images. Built with apt-get update at construction.
// Only the fixture's own configuration and sources are read; the machine's
// /etc/apt does not leak in.
class AptFixture {
 public:
  // packages: the text of the repository's Packages file (stanzas separated by blank lines).
  explicit AptFixture(std::string_view packages = DefaultPackages());
  ~AptFixture();  // removes the directory
  AptFixture(const AptFixture&) = delete;
  AptFixture& operator=(const AptFixture&) = delete;

  bool ok() const { return ok_; }                          // false when apt-get update failed
  const std::string& error() const { return error_; }      // what went wrong (apt-get's output)
  const std::string& root() const { return dir_.path(); }  // the fixture's directory
  std::string config() const;                              // path of its apt.conf
  std::string env() const;                                 // "APT_CONFIG=" + config()
  // Adds a second flat repository, root()/name, whose Release file gives it
  // a suite and a codename (so "name/release" can be asked for), and runs
  // apt-get update again; false, with error() set, when that fails.
  bool AddRelease(std::string_view name, std::string_view packages, std::string_view suite, std::string_view codename);
  // Replaces the dpkg status file, which apt reads afresh on each run.
  void SetStatus(std::string_view status) const { dir_.Write("var/lib/dpkg/status", status); }
  // Writes a file below root() (e.g. "etc/apt/sources.list.d/x.list") and returns its path.
  std::string Write(std::string_view name, std::string_view content) const { return dir_.Write(name, content); }

 private:
  bool Update();

  TempDir dir_;
  bool ok_ = false;
  std::string error_;
};

// The absolute path of a program found in PATH, or "" when there is none.
std::string FindInPath(std::string_view program);

}  // namespace harness
