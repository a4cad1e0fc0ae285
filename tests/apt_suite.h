// A test suite whose tests share one hermetic apt cache, built once.
#pragma once

#include <gtest/gtest.h>

#include "apt_fixture.h"

namespace harness {

class AptSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fx_ = new AptFixture(); }
  static void TearDownTestSuite() {
    delete fx_;
    fx_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(fx_->ok()) << fx_->error(); }

  static inline AptFixture* fx_ = nullptr;
};

}  // namespace harness
