// The packages the black-box tests of pin-dockerfile install: a few with
// dependencies and recommends, a virtual name, and an older release.
#pragma once

#include <string>

namespace harness {

// The main repository:
//   curl 7.88.1-10+deb12u15 -> libcurl4        wget 1.21.3-1+b2
//   ca-certificates 20230311 recommends openssl 3.0.15-1~deb12u1
//   jq 1.6-2.1 -> libjq1 1.6-2.1               mawk 1.3.4-3 provides awk
//   make 4.3-4.1                               git 1:2.39.5-0+deb12u1
std::string PinPackages();

// The release "elder" (suite oldstable): curl 7.74.0-1.3+deb11u14 and its libcurl4.
std::string PinElderPackages();

}  // namespace harness
