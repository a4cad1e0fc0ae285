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
  *os << "{Cmd=" << ::testing::PrintToString(e.Cmd)
      << " CombinedOut=" << ::testing::PrintToString(e.CombinedOut) << " ExitCode=" << e.ExitCode
      << "}";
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

// The fault, or none with the record read into e; a refused text leaves e empty.
inline std::optional<std::string> Parse(std::string_view payload, Execution& e) {
  Expected<Execution> read = ParseExecution(payload);
  e = read ? std::move(*read) : Execution{};
  if (!read) return read.error().message;
  return std::nullopt;
}

}  // namespace brimlet
