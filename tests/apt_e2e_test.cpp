// Runs normalized-list against a real apt-cache over a hermetic package cache.
#include <gtest/gtest.h>

#include "apt_fixture.h"
#include "harness.h"

namespace {

using harness::AptFixture;

// The fixture shows apt only its own repository and package status.
TEST(AptFixtureTest, OnlyTheFixtureRepositoryIsSeen) {
  AptFixture fx;
  ASSERT_TRUE(fx.ok()) << fx.error();
  harness::Options opts;
  opts.program = harness::FindInPath("apt-cache");
  opts.setenv = {fx.env(), "LC_ALL=C"};
  harness::Result r = harness::Run({"policy"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Package files:\n"
                   " 100 " + fx.root() + "/var/lib/dpkg/status\n"
                   "     release a=now\n"
                   " 500 file:" + fx.root() + "/repo ./ Packages\n"
                   "     release c=\n"
                   "Pinned packages:\n");
}

}  // namespace
