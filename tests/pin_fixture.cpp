/*
 * Builds the text of two apt package indexes by joining one stanza per package: a main release,
 * and an elder one that has curl and libcurl4 at lower versions.
 */
#include "pin_fixture.h"

namespace harness {

namespace {

// fields holds whole lines, each with its own newline. The blank line at the end closes the
// stanza, so results can be joined with +.
std::string stanza(const std::string& name, const std::string& version, const std::string& fields = "") {
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: amd64\n" + fields + "Filename: pool/" + name +
         ".deb\nSize: 1000\nDescription: " + name + "\n\n";
}

}  // namespace

// awk has a single provider here, www-browser has two.
std::string PinPackages() {
  return stanza("curl", "7.88.1-10+deb12u15", "Depends: libcurl4 (= 7.88.1-10+deb12u15)\n") +
         stanza("libcurl4", "7.88.1-10+deb12u15") + stanza("wget", "1.21.3-1+b2") +
         stanza("ca-certificates", "20230311", "Recommends: openssl\n") + stanza("openssl", "3.0.15-1~deb12u1") +
         stanza("jq", "1.6-2.1", "Depends: libjq1 (= 1.6-2.1)\n") + stanza("libjq1", "1.6-2.1") +
         stanza("mawk", "1.3.4-3", "Provides: awk\n") + stanza("make", "4.3-4.1") +
         stanza("git", "1:2.39.5-0+deb12u1") + stanza("lynx", "2.9.0dev.12-1", "Provides: www-browser\n") +
         stanza("w3m", "0.5.3+git20230121-2", "Provides: www-browser\n");
}

std::string PinElderPackages() {
  return stanza("curl", "7.74.0-1.3+deb11u14", "Depends: libcurl4 (= 7.74.0-1.3+deb11u14)\n") +
         stanza("libcurl4", "7.74.0-1.3+deb11u14");
}

}  // namespace harness
