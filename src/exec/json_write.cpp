// Speed: serves the writer's budget (Serialize and SerializePieces on plain
// text >= 1 GB/s, bench/README.md) and -debug's memory (bench/debug_stream.sh).
// Measure a change before and after, A B A B: bench preset, then
// brimlet_bench --benchmark_filter='^Serialize'.
#include "json_write.h"

#include "json_write_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "format.h"
#include "textblocks.h"
#include "utf8.h"

namespace brimlet {

namespace {

using uchar = unsigned char;
using namespace textblocks;
// The mask of the block path that the build uses.
using active::WriteAttention16;

// Bytes written as themselves: 0x20..0x7F except '"', '\\', '<', '>', '&'.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7F; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

// How each ASCII byte is written: itself, a two-byte escape, or \u00XX.
struct Escape {
  std::array<char, 8> text;
  uchar len;
};
constexpr std::array<Escape, 128> MakeEscapeTable() {
  std::array<Escape, 128> t{};
  for (size_t c = 0; c < t.size(); ++c) {
    if (kSafe[c]) {
      t[c] = {{static_cast<char>(c)}, 1};
    } else {
      t[c] = {{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}, 6};
    }
  }
  constexpr std::pair<char, char> kShort[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                              {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};
  for (const auto& [c, letter] : kShort) t[static_cast<uchar>(c)] = {{'\\', letter}, 2};
  return t;
}
constexpr std::array<Escape, 128> kEscape = MakeEscapeTable();

// U+2028 and U+2029, which are escaped although well-formed.
inline bool IsLineSeparator(const uchar* p, size_t n) {
  return n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Writes the ASCII byte c as itself or its escape.
[[gnu::always_inline]] inline void PutAscii(char*& o, uchar c) {
  const Escape& e = kEscape[c];
  std::memcpy(o, e.text.data(), e.text.size());
  o += e.len;
}

// The ASCII byte at p, of the string [begin, end): a marker's 'J' as its
// escape, so that no marker stands in the JSON text, any other as PutAscii.
[[gnu::always_inline]] inline void putAsciiOrJ(char*& o, const uchar* p, const uchar* begin, const uchar* end) {
  if (*p == 'J' && IsMarkerJ(begin, p, end)) [[unlikely]] {
    std::memcpy(o, kMarkerJEscape.data(), kMarkerJEscape.size());
    o += kMarkerJEscape.size();
    return;
  }
  PutAscii(o, *p);
}

// Sixteen bytes at p, where 32 can be read, are tested and copied at once;
// the bytes needing attention among them are dealt with from the mask,
// without a byte loop or a call. Returns the bytes done, whole characters;
// sets unusual when it stops early at an invalid byte or a line separator,
// which are left to encodeChar. A 'J' needs attention for the markers: the
// string is [begin, end).
[[gnu::always_inline]] inline size_t encodeBlock(char*& o, const uchar* p, bool& unusual, const uchar* begin,
                                                 const uchar* end) {
  uint32_t m = WriteAttention16(p);
  if (m == 0) {
    Copy16(o, p);
    o += 16;
    return 16;
  }
  size_t i = 0;  // bytes of the block done
  do {
    const auto k = static_cast<size_t>(std::countr_zero(m));
    Copy16(o, p + i);
    o += k - i;
    if (p[k] < 0x80) {
      putAsciiOrJ(o, p + k, begin, end);
      i = k + 1;
    } else {
      const size_t n = utf8::SeqLenAt(p + k);
      if (n == 0 || IsLineSeparator(p + k, n)) {
        unusual = true;
        return k;
      }
      std::memcpy(o, p + k, 4);
      o += n;
      i = k + n;
    }
    m &= ~0U << i;
  } while (m != 0);
  if (i < 16) {
    Copy16(o, p + i);
    o += 16 - i;
    i = 16;
  }
  return i;
}

// One character: the last bytes, a line separator, an invalid byte.
// Returns the bytes done.
[[gnu::always_inline]] inline size_t encodeChar(char*& o, const uchar* p, const uchar* begin, const uchar* end) {
  if (*p < 0x80) {
    putAsciiOrJ(o, p, begin, end);
    return 1;
  }
  const size_t n = utf8::SeqLen(p, static_cast<size_t>(end - p));
  if (n == 0) {
    std::memcpy(o, "\\ufffd", 6);
    o += 6;
    return 1;
  }
  if (IsLineSeparator(p, n)) {
    std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    o += 6;
    return 3;
  }
  std::memcpy(o, p, n);
  o += n;
  return n;
}

// The encoder writes through a cursor: at o, with at least kStep bytes
// before end once Room() has said yes; it is false after a sink's error.

// Into a string, grown as textblocks' Room grows it.
struct StringCursor : Out {
  bool Room() {
    textblocks::Room(*this);
    return true;
  }
};

// Into a fixed buffer, handed to the sink whenever fewer than kStep bytes
// are left; after a sink's error nothing more is written.
struct PieceCursor {
  char* o;
  char* end;
  char* begin;
  const PieceSink* sink;
  int err;
  bool Room() {
    if (static_cast<size_t>(end - o) >= kStep) return true;
    return Hand(false);
  }
  bool Hand(bool last) {
    if (err != 0) return false;
    err = (*sink)(std::string_view(begin, static_cast<size_t>(o - begin)), last);
    o = begin;
    return err == 0;
  }
};

// Copies s as it is, in steps of what fits.
template <typename Cursor>
[[gnu::always_inline]] inline bool PutRaw(Cursor& c, std::string_view s) {
  while (!s.empty()) {
    if (!c.Room()) return false;
    const size_t n = std::min(s.size(), static_cast<size_t>(c.end - c.o));
    std::memcpy(c.o, s.data(), n);
    c.o += n;
    s.remove_prefix(n);
  }
  return true;
}

// The JSON string of s, quotes included; false after a sink's error.
template <typename Cursor>
[[gnu::always_inline]] inline bool PutJSONString(Cursor& c, std::string_view s) {
  if (!c.Room()) return false;
  *c.o++ = '"';
  const uchar* const begin = reinterpret_cast<const uchar*>(s.data());
  const uchar* const end = begin + s.size();
  const uchar* p = begin;
  for (;;) {
    if (!c.Room()) return false;
    if (end - p >= 32) {
      bool unusual = false;
      p += encodeBlock(c.o, p, unusual, begin, end);
      if (!unusual) continue;
    } else if (p == end) {
      break;
    }
    p += encodeChar(c.o, p, begin, end);
  }
  // Room() above left at least kStep bytes, and nothing was written since.
  *c.o++ = '"';
  return true;
}

template <typename Cursor>
bool PutExecution(Cursor& c, const Execution& e) {
  std::string code;
  AppendInt(code, e.ExitCode);
  return PutRaw(c, "{\n \"Cmd\": ") && PutJSONString(c, e.Cmd) && PutRaw(c, ",\n \"CombinedOut\": ") &&
         PutJSONString(c, e.CombinedOut) && PutRaw(c, ",\n \"ExitCode\": ") && PutRaw(c, code) && PutRaw(c, "\n}");
}

// The bytes a JSON string of s may take: six for each byte at most (a
// marker's 'J' among them).
size_t JSONStringBound(std::string_view s) { return 6 * s.size() + 2; }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Room for a few escapes, so text like apt's, with a line feed every few
  // dozen bytes, never copies the whole output to grow.
  out.reserve(out.size() + s.size() + s.size() / 8 + 2 + 2 * kStep);
  StringCursor c{OutTo(out)};
  (void)PutJSONString(c, s);
  Finish(c);
}

void AppendExecutionJSON(std::string& out, const Execution& e) {
  // Room for the texts with some escapes, and for what the caller adds.
  out.reserve(out.size() + e.Cmd.size() + e.Cmd.size() / 8 + e.CombinedOut.size() + e.CombinedOut.size() / 8 +
              4 * kStep + 128);
  StringCursor c{OutTo(out)};
  (void)PutExecution(c, e);
  Finish(c);
}

std::string ExecutionJSON(const Execution& e) {
  std::string out;
  AppendExecutionJSON(out, e);
  return out;
}

// Built in one buffer: the output of a run may be hundreds of MB.
std::string DebugRecord(const Execution& e) {
  std::string out(kStartMarker);
  out.push_back('\n');
  AppendExecutionJSON(out, e);
  out.push_back('\n');
  out.append(kEndMarker);
  return out;
}

size_t ExecutionJSONBound(const Execution& e) {
  // The members' names and punctuation take 45 bytes, the exit code 20 at most.
  return JSONStringBound(e.Cmd) + JSONStringBound(e.CombinedOut) + 96;
}

static_assert(PieceWriter::kMinCapacity >= 2 * kStep, "a flushed buffer must hold a step");

PieceWriter::PieceWriter(const PieceSink& sink, size_t capacity)
    : capacity_(std::max(capacity, kMinCapacity)),
      // Uninitialised: every byte handed on is written first.
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)),
      o_(buffer_.get()),
      sink_(&sink) {}

// Each call works on a cursor copied from the members and back, so that
// the hot loop keeps it in registers.
template <typename F>
void PieceWriter::With(F&& put) {
  PieceCursor c{o_, buffer_.get() + capacity_, buffer_.get(), sink_, err_};
  (void)put(c);
  o_ = c.o;
  err_ = c.err;
}

void PieceWriter::Append(std::string_view s) {
  With([s](PieceCursor& c) { return PutRaw(c, s); });
}
void PieceWriter::AppendJSONString(std::string_view s) {
  With([s](PieceCursor& c) { return PutJSONString(c, s); });
}
void PieceWriter::AppendExecutionJSON(const Execution& e) {
  With([&e](PieceCursor& c) { return PutExecution(c, e); });
}
int PieceWriter::Finish() {
  With([](PieceCursor& c) { return c.Hand(true); });
  return err_;
}

int WriteDebugRecord(const Execution& e, const PieceSink& sink, size_t piece_size) {
  // No bigger a buffer than the record can need, so a small record costs little.
  const size_t bound = kStartMarker.size() + ExecutionJSONBound(e) + kEndMarker.size() + 2;
  PieceWriter out(sink, std::min(piece_size, bound + PieceWriter::kMinCapacity));
  out.Append(kStartMarker);
  out.Append("\n");
  out.AppendExecutionJSON(e);
  out.Append("\n");
  out.Append(kEndMarker);
  return out.Finish();
}

}  // namespace brimlet
