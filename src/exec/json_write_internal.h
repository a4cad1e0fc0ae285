// The JSON writer's parts that only its tests, fuzzers and benchmarks call:
// the texts built whole in a string, and the writer in pieces itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "json_write.h"

namespace brimlet {

// Appends s as a JSON string, quotes included: '"', '\\' and control bytes
// escaped, '<', '>', '&', U+2028 and U+2029 as \u escapes, each byte that
// begins no well-formed UTF-8 sequence as \ufffd, and the 'J' of a marker as
// \u004a (marker.h).
void AppendJSONString(std::string& out, std::string_view s);

// Appends the record's five-line JSON text: braces, one member a line.
void AppendExecutionJSON(std::string& out, const Execution& e);

// The record's JSON text, and its debug record, built whole.
std::string ExecutionJSON(const Execution& e);
std::string DebugRecord(const Execution& e);

// The most bytes the record's JSON text can take.
size_t ExecutionJSONBound(const Execution& e);

// Text built in a buffer of a fixed size and handed to a sink in pieces, each
// time the buffer fills and once more at the end: text of any length, a
// record's JSON of a huge output, costs the buffer's memory only. The bytes
// are those the string writers above give. After the sink's first error
// nothing more is handed to it.
class PieceWriter {
 public:
  // A buffer of capacity bytes (a few hundred at least); pieces are never
  // longer.
  PieceWriter(const PieceSink& sink, size_t capacity);
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  void Append(std::string_view s);
  // As the free functions of the same names.
  void AppendJSONString(std::string_view s);
  void AppendExecutionJSON(const Execution& e);
  // Hands what is left to the sink as the last piece; returns 0 or the
  // sink's error.
  int Finish();

  static constexpr size_t kMinCapacity = 512;

 private:
  template <typename F>
  void With(F&& put);  // defined and used in json_write.cpp

  size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  char* o_;
  const PieceSink* sink_;
  int err_ = 0;
};

}  // namespace brimlet
