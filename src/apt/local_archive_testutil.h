// A package archive in a temporary directory laid out as Debian's are
// (dists/SUITE/Release with SHA256 lines, main/binary-ARCH/Packages), for
// tests that run the real apt against file: URIs with no network. Its
// Release files are unsigned: sources name it [trusted=yes]. Header-only
// and on the C library alone, for the unit tests and the black-box tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_testutil.h"

namespace brimlet {

// One Packages record, with the file fields that apt-get's simulation wants.
inline std::string ArchiveStanza(const std::string& name, const std::string& version, const std::string& arch,
                                 const std::string& fields = "") {
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch + "\n" + fields +
         "Filename: pool/main/" + name + "_" + version + "_" + arch + ".deb\nSize: 1000\nDescription: " + name + "\n\n";
}

// Sets environment variables for one test and puts the old values back.
class Variables {
 public:
  void Set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    setenv(name, value.c_str(), 1);
  }
  ~Variables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  Variables() = default;
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A record of a package the release's minimal set holds.
inline std::string RequiredStanza(const std::string& name, const std::string& version, const std::string& arch) {
  return ArchiveStanza(name, version, arch, "Priority: required\n");
}

// An amd64 machine's apt configuration whose sources are dir's machine.list
// and parts/ (none unless a test writes them): its apt knows no package.
inline std::string MachineAptConfig(const TempDir& dir) {
  return "APT::Architecture \"amd64\";\nAPT::Architectures { \"amd64\"; };\nDir::Etc::sourcelist \"" +
         (dir / "machine.list") + "\";\nDir::Etc::sourceparts \"" + (dir / "parts") + "\";\n";
}

class LocalArchive {
 public:
  const std::string& path() const { return dir_.path(); }
  // file:PATH/below, for a base variable.
  std::string Uri(std::string_view below) const { return "file:" + dir_.path() + "/" + std::string(below); }

  // Writes archive/dists/suite: one Packages file per architecture (an
  // architecture with no text gets an empty one) and the Release file that
  // lists them with their SHA256 sums.
  void AddSuite(std::string_view archive, std::string_view suite, const std::map<std::string, std::string>& packages,
                const std::vector<std::string>& archs = {"amd64", "i386"}) const {
    const std::string dists = std::string(archive) + "/dists/" + std::string(suite);
    std::string release = "Origin: Debian\nLabel: Debian\nSuite: " + std::string(suite) +
                          "\nCodename: " + std::string(suite) + "\nDate: Mon, 01 Jan 2024 00:00:00 UTC\nArchitectures:";
    for (const std::string& arch : archs) release += " " + arch;
    release += "\nComponents: main\nSHA256:\n";
    for (const std::string& arch : archs) {
      const auto it = packages.find(arch);
      const std::string text = it == packages.end() ? "" : it->second;
      const std::string name = "main/binary-" + arch + "/Packages";
      const std::string file = dir_.Write(dists + "/" + name, text);
      const std::string sum = sha256(file);
      ASSERT_EQ(sum.size(), 64u) << file;
      release += " " + sum + " " + std::to_string(text.size()) + " " + name + "\n";
    }
    dir_.Write(dists + "/Release", release);
  }

 private:
  // The file's SHA256 sum in hexadecimal, from sha256sum; empty on a failure.
  static std::string sha256(const std::string& file) {
    FILE* pipe = popen(("sha256sum '" + file + "'").c_str(), "r");
    if (pipe == nullptr) return "";
    char sum[65] = {};
    const size_t n = fread(sum, 1, 64, pipe);
    const int status = pclose(pipe);
    return n == 64 && status == 0 ? std::string(sum, 64) : "";
  }

  TempDir dir_;
};

}  // namespace brimlet
