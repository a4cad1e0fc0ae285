/*
 * Builds package index and dpkg status texts for tests, and lays out a private apt tree in a
 * temporary directory that the real apt-get then indexes. The constructor writes the repository,
 * sources and configuration first and runs Update last, because apt-get reads them from disk.
 * AddRelease follows the same order for a further repository. Both leave their outcome in ok_ and
 * error_ instead of throwing, so a caller checks ok() before using the cache.
 */
#include "apt_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace harness {

std::string DefaultPackages() {
  return "Package: alpha\n"
         "Version: 1.0-1\n"
         "Architecture: amd64\n"
         "Description: first test package\n"
         " A description that runs\n"
         " .\n"
         " over several lines.\n"
         "\n"
         "Package: beta\n"
         "Version: 1:2.0-1\n"
         "Architecture: all\n"
         "Provides: virt-one\n"
         "Description: package with an epoch\n"
         "\n"
         "Package: gamma\n"
         "Version: 3.1-2\n"
         "Architecture: amd64\n"
         "Provides: virt-many\n"
         "Description: first provider of virt-many\n"
         "\n"
         "Package: delta\n"
         "Version: 0.9-1\n"
         "Architecture: amd64\n"
         "Provides: virt-many\n"
         "Depends: ghost-virt\n"
         "Description: second provider of virt-many\n";
}

namespace {

// fields is pasted in as whole lines, so it must be empty or end in a newline; otherwise Filename
// would run on from its last field. The blank line at the end closes the stanza, which lets calls
// be joined with +.
std::string stanza(const std::string& name, const std::string& version, const std::string& arch,
                   const std::string& fields) {
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch + "\n" + fields + "Filename: pool/" +
         name + ".deb\nSize: 1000\nDescription: " + name + "\n\n";
}

// want becomes the first word of Status: "install" gives "install ok installed", while "hold"
// keeps the package installed but pinned against upgrades.
std::string installed(const std::string& name, const std::string& version, const std::string& arch,
                      const std::string& want) {
  return "Package: " + name + "\nStatus: " + want + " ok installed\nVersion: " + version + "\nArchitecture: " + arch +
         "\nDescription: " + name + "\n\n";
}

}  // namespace

// Versions here work together with GraphStatus: chain-c is offered at 1:3.0-1 against an installed
// 1:2.0-1, so the (>= 1:3.0) of chain-b forces an upgrade. diamond-base 0.5-2 meets (>= 0.5),
// since a missing revision sorts as 0.
std::string GraphPackages() {
  return stanza("chain-a", "1.0-1", "amd64", "Depends: chain-b\n") +
         stanza("chain-b", "2.0-1", "amd64", "Depends: chain-c (>= 1:3.0)\n") +
         stanza("chain-c", "1:3.0-1", "all", "") +
         stanza("diamond-top", "1.0-1", "amd64", "Depends: diamond-left, diamond-right\n") +
         stanza("diamond-left", "1.0-1", "amd64", "Depends: diamond-base\n") +
         stanza("diamond-right", "1.0-1", "amd64", "Depends: diamond-base (>= 0.5)\n") +
         stanza("diamond-base", "0.5-2", "amd64", "") +
         stanza("alt-user", "1.0-1", "amd64", "Depends: alt-first | alt-second\n") +
         stanza("alt-first", "1.0-1", "amd64", "") + stanza("alt-second", "1.0-1", "amd64", "") +
         stanza("rec-top", "1.0-1", "amd64", "Recommends: rec-extra\n") + stanza("rec-extra", "1.0-1", "amd64", "") +
         stanza("virt-user", "1.0-1", "amd64", "Depends: virt-dep\n") +
         stanza("virt-prov", "4.2-1", "amd64", "Provides: virt-dep\n") +
         stanza("conf-a", "1.0-1", "amd64", "Conflicts: conf-b\n") + stanza("conf-b", "1.0-1", "amd64", "") +
         stanza("held-user", "1.0-1", "amd64", "Depends: held-lib (>= 2.0)\n") +
         stanza("held-lib", "2.0-1", "amd64", "") + stanza("done", "1.0-1", "amd64", "") +
         stanza("replacer", "1.0-1", "amd64", "Conflicts: replaced\n");
}

// replaced and local-only have no stanza in GraphPackages, so apt knows them from this status
// alone. done has the same version in both, which leaves nothing to upgrade.
std::string GraphStatus() {
  return installed("done", "1.0-1", "amd64", "install") + installed("chain-c", "1:2.0-1", "all", "install") +
         installed("held-lib", "1.0-1", "amd64", "hold") + installed("replaced", "1.0-1", "amd64", "install") +
         installed("local-only", "2.0-1", "amd64", "install");
}

// Tries the PATH entries in order and returns the first executable match, with a fixed default
// list when PATH is unset.
std::string FindInPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    // With no colon left, find gives npos and substr takes the whole remainder, so the last entry
    // is tried before the loop ends.
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory. For "/a:" the candidates are "/a/program"
    // and then "./program".
    std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

AptFixture::AptFixture(std::string_view packages) {
  const std::string& r = dir_.path();
  for (const char* d : {"repo", "etc/apt/sources.list.d", "etc/apt/preferences.d", "etc/apt/apt.conf.d",
                        "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/log/apt", "var/lib/dpkg"}) {
    std::filesystem::create_directories(dir_ / d);
  }
  // An empty status file means that no package is installed; SetStatus can replace it later.
  dir_.Write("var/lib/dpkg/status", "");
  std::string text(packages);
  if (!text.empty() && text.back() != '\n') text += '\n';
  dir_.Write("repo/Packages", text);
  // The suite "./" ends in a slash, which marks a flat repository with Packages directly in that
  // folder. trusted=yes lets apt accept it although it carries no signature.
  dir_.Write("etc/apt/sources.list", "deb [trusted=yes] file:" + r + "/repo ./\n");
  // Every Dir:: path is relative to Dir, so apt.conf.d, sources.list.d and the
  // preferences are the fixture's own (empty) ones. Methods run as the caller,
  // so root does not hand the download to a user who cannot read the folder.
  dir_.Write("apt.conf", "Dir \"" + r +
                             "/\";\n"
                             "Dir::State::status \"" +
                             r +
                             "/var/lib/dpkg/status\";\n"
                             "APT::Architecture \"amd64\";\n"
                             "APT::Architectures { \"amd64\"; };\n"
                             "APT::Sandbox::User \"root\";\n"
                             // No cache file, as in Debian's container images.
                             "Dir::Cache::pkgcache \"\";\n"
                             "Dir::Cache::srcpkgcache \"\";\n");
  ok_ = Update();
}

bool AptFixture::Update() {
  std::string apt_get = FindInPath("apt-get");
  if (apt_get.empty()) {
    error_ = "apt-get not found in PATH";
    return false;
  }
  Options opts;
  opts.program = apt_get;
  opts.setenv = {env(), "LC_ALL=C"};
  Result res = Run({"update", "-o", "Debug::NoLocking=1"}, opts);
  // apt-get can exit with 0 after mere warnings, so any text on stderr counts as failure too.
  const bool ok = res.status == 0 && res.err.empty();
  // error_ is not cleared by a later success, so it describes the current state only while ok() is
  // false.
  if (!ok) error_ = "apt-get update: status " + std::to_string(res.status) + "\n" + res.out + res.err;
  return ok;
}

bool AptFixture::AddRelease(std::string_view name, std::string_view packages, std::string_view suite,
                            std::string_view codename) {
  const std::string repo = dir_.path() + "/" + std::string(name);
  std::string text(packages);
  if (!text.empty() && text.back() != '\n') text += '\n';
  dir_.Write(std::string(name) + "/Packages", text);
  // apt warns about a Release file without the index's hash.
  Options opts;
  opts.program = FindInPath("sha256sum");
  // Hashes the file as written, after the final newline was added, so that the digest matches what
  // apt will read.
  Result sum = Run({repo + "/Packages"}, opts);
  // A SHA-256 digest prints as 64 hex digits, and sha256sum puts the file name after them; shorter
  // output cannot hold a digest.
  if (sum.status != 0 || sum.out.size() < 64) {
    error_ = "sha256sum: " + sum.err;
    return ok_ = false;
  }
  // The size must count the added newline as well: 99 bytes passed without one are written and
  // listed as 100.
  dir_.Write(std::string(name) + "/Release",
             "Origin: brimlet-test\nSuite: " + std::string(suite) + "\nCodename: " + std::string(codename) +
                 "\nDate: Mon, 01 Jan 2024 00:00:00 UTC\nSHA256:\n " + sum.out.substr(0, 64) + " " +
                 std::to_string(text.size()) + " Packages\n");
  dir_.Write("etc/apt/sources.list.d/" + std::string(name) + ".list", "deb [trusted=yes] file:" + repo + " ./\n");
  return ok_ = Update();
}

AptFixture::~AptFixture() = default;

std::string AptFixture::config() const { return dir_ / "apt.conf"; }

// apt reads the APT_CONFIG file before the apt.conf.d parts, so the Dir set there already decides
// which parts are read.
std::string AptFixture::env() const { return "APT_CONFIG=" + config(); }

}  // namespace harness
