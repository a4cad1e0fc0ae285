// The failure that an operation hands back instead of its result. Only main
// turns one into a fatal report (standard error, the log, status 1).
//
// The error rule, everywhere in the program:
// - An operation that can fail with something to say returns Expected<T>;
//   the Failure carries the whole text the user will read.
// - std::optional means "absent" (no such field, nothing configured), never
//   "failed".
// - errno, and an error number as an int, live only inside the thin
//   system-call wrappers (fd.h, launch, files, the log's writes), which turn
//   it into a Failure or an ErrnoText at once.
// - apt's collected problems are their own type (AptProblems): they are
//   findings in apt's answers, reported together, not a failure of a call.
// - A result that is dropped on purpose is cast to void with a comment that
//   says why (a report on a stream that is already failing, say).
// - Nothing throws, but an allocation that fails, as operator new does
//   (ReplayBytes::Room follows it for its realloc): the out-of-memory report
//   it reaches ends the program. Only main ends the process, apart from the
//   out-of-memory report and a second signal while no child runs.
#pragma once

#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <type_traits>
#include <variant>
#endif

namespace brimlet {

struct Failure {
  std::string message;
  // How the report ends on standard error: a message that is a line of its
  // own always gets a newline; an error text gets one only when it does not
  // end in one already.
  bool line = false;
};

#if defined(__cpp_lib_expected)

template <typename T>
using Expected = std::expected<T, Failure>;
using Unexpected = std::unexpected<Failure>;

#else

// clang 14, which builds the fuzzers and runs the analysers, cannot compile
// libstdc++'s <expected>; this stand-in offers the part of it the program uses.
class Unexpected {
 public:
  explicit Unexpected(Failure f) : failure_(std::move(f)) {}
  Failure& error() { return failure_; }
  const Failure& error() const { return failure_; }

 private:
  Failure failure_;
};

template <typename T>
class [[nodiscard]] Expected {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Expected() requires std::is_void_v<T> : v_(std::in_place_index<0>) {}
  // clang-format 14 cannot lay out a requires clause.
  // clang-format off
  template <typename U = Value>
    requires std::is_constructible_v<Value, U&&>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit as std::expected
  // clang-format on
  Expected(Unexpected&& u) : v_(std::in_place_index<1>, std::move(u.error())) {}  // NOLINT: implicit as std::expected
  Expected(const Unexpected& u) : v_(std::in_place_index<1>, u.error()) {}        // NOLINT: implicit as std::expected

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // As with operator* of std::expected, asking a failure for its value is a
  // fault of the caller, never an exception.
  Value& value() & { return *std::get_if<0>(&v_); }
  const Value& value() const& { return *std::get_if<0>(&v_); }
  Value&& value() && { return std::move(*std::get_if<0>(&v_)); }
  Value& operator*() & { return value(); }
  const Value& operator*() const& { return value(); }
  Value&& operator*() && { return std::move(*this).value(); }
  Value* operator->() { return &value(); }
  const Value* operator->() const { return &value(); }
  Failure& error() & { return *std::get_if<1>(&v_); }
  const Failure& error() const& { return *std::get_if<1>(&v_); }
  Failure&& error() && { return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<Value, Failure> v_;
};

#endif

// An error text, reported as it is, its line ended when it lacks a newline.
inline Unexpected Fail(std::string message) { return Unexpected(Failure{std::move(message), false}); }

// A report line, which always gets a newline of its own on standard error.
inline Unexpected FailLine(std::string message) { return Unexpected(Failure{std::move(message), true}); }

}  // namespace brimlet
