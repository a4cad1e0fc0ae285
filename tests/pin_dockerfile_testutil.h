// What the black-box tests of pin-dockerfile share: the versions the
// fixture's packages pin to, and the hermetic apt with its second release
// as a test fixture.
#pragma once

#include <string>

#include "apt_e2e.h"
#include "pin_fixture.h"

namespace pin_e2e {

// The fixture's packages as the program pins them, the elder release's last.
inline const std::string C = "curl=7.88.1-10+deb12u15";
inline const std::string L = "libcurl4=7.88.1-10+deb12u15";
inline const std::string W = "wget=1.21.3-1+b2";
inline const std::string CA = "ca-certificates=20230311";
inline const std::string O = "openssl=3.0.15-1~deb12u1";
inline const std::string J = "jq=1.6-2.1";
inline const std::string LJ = "libjq1=1.6-2.1";
inline const std::string M = "mawk=1.3.4-3";
inline const std::string MK = "make=4.3-4.1";
inline const std::string G = "git=1:2.39.5-0+deb12u1";
inline const std::string WB = "w3m=0.5.3+git20230121-2";
inline const std::string EC = "curl=7.74.0-1.3+deb11u14";
inline const std::string EL = "libcurl4=7.74.0-1.3+deb11u14";

// Both releases of the fixture; PinArgs puts the command between the flags
// and the files.
class PinDockerfileTest : public apt_e2e::AptE2eTest {
 protected:
  static void SetUpTestSuite() {
    fx_ = new apt_e2e::AptFixture(harness::PinPackages());
    if (fx_->ok()) fx_->AddRelease("elder", harness::PinElderPackages(), "oldstable", "elder");
  }

  static apt_e2e::Args PinArgs(const apt_e2e::Args& flags, const apt_e2e::Args& files) {
    apt_e2e::Args args = flags;
    args.push_back("pin-dockerfile");
    args.insert(args.end(), files.begin(), files.end());
    return args;
  }
};

}  // namespace pin_e2e
