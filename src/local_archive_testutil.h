// A package archive in a temporary directory laid out as Debian's are
// (dists/SUITE/Release with SHA256 lines, main/binary-ARCH/Packages), for
// tests that run the real apt against file: URIs with no network. Its
// Release files are unsigned: sources name it [trusted=yes].
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "shared_testutil.h"

namespace brimlet {

// One Packages record, with the file fields that apt-get's simulation wants.
inline std::string ArchiveStanza(const std::string& name, const std::string& version, const std::string& arch,
                                 const std::string& fields = "") {
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch + "\n" + fields +
         "Filename: pool/main/" + name + "_" + version + "_" + arch + ".deb\nSize: 1000\nDescription: " + name + "\n\n";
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
      Expected<Execution> sum = brimlet::Run("sha256sum", {file});
      ASSERT_TRUE(sum.has_value() && sum->ExitCode == 0 && sum->CombinedOut.size() > 64);
      release += " " + sum->CombinedOut.substr(0, 64) + " " + std::to_string(text.size()) + " " + name + "\n";
    }
    dir_.Write(dists + "/Release", release);
  }

 private:
  TempDir dir_;
};

}  // namespace brimlet
