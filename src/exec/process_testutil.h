// What the process tests share: scoped changes of the environment and the
// working directory, and the error text of a result.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "error.h"
#include "shared_testutil.h"

namespace brimlet::testenv {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

inline constexpr const char* kSystemPath = "/usr/bin:/bin";

// The error text of a result, none when it holds a value. The process
// functions fail with error texts, reported as they are.
template <typename T>
std::optional<std::string> ErrorText(const Expected<T>& r) {
  if (r) return std::nullopt;
  EXPECT_FALSE(r.error().line) << r.error().message;
  return r.error().message;
}

}  // namespace brimlet::testenv
