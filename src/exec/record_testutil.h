// Helpers shared by the unit tests of the record and its JSON text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "json_read.h"
#include "json_write_internal.h"
#include "record.h"

namespace brimlet {

// Readable failure output for records.
inline void PrintTo(const Execution& e, std::ostream* os) {
  *os << "{Cmd=" << ::testing::PrintToString(e.Cmd) << " CombinedOut=" << ::testing::PrintToString(e.CombinedOut)
      << " ExitCode=" << e.ExitCode << "}";
}

inline std::string Json(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

inline Execution Rec(std::string cmd, std::string out, int64_t code) {
  Execution e;
  e.Cmd = std::move(cmd);
  e.CombinedOut = std::move(out);
  e.ExitCode = code;
  return e;
}

// The object text json (its first '{' opens it) with all three fields given
// ahead of its own members, which, read later, win: a record the reader
// takes whatever the members under test leave out.
inline std::string WithAllFields(std::string_view json) {
  std::string out(json);
  const size_t open = out.find('{');
  const bool empty = out.find_first_not_of(" \t\r\n", open + 1) == out.find('}', open);
  out.insert(open + 1, std::string(R"("Cmd":"","CombinedOut":"","ExitCode":0)") + (empty ? "" : ","));
  return out;
}

// The fault, or none with the record read into e; a refused text leaves e empty.
inline std::optional<std::string> Parse(std::string_view payload, Execution& e) {
  Expected<Execution> read = ParseExecution(payload);
  e = read ? std::move(*read) : Execution{};
  if (!read) return read.error().message;
  return std::nullopt;
}

}  // namespace brimlet
