#include "json_read.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "textblocks.h"
#include "utf8.h"

namespace brimlet {

namespace {

using uchar = unsigned char;
using textblocks::Copy16;
using textblocks::Finish;
using textblocks::kStep;
using textblocks::Out;
using textblocks::OutTo;
using textblocks::Room;
using utf8::Select;
// The masks of the block path that the build uses (textblocks.h).
using textblocks::active::Equal16;
using textblocks::active::ReadAttention16;

constexpr char kHex[] = "0123456789abcdef";

constexpr int kMaxDepth = 10000;

// Byte classes inside a string literal.
enum : uchar { kPlain = 0, kQuote, kBackslash, kControl, kHigh };
constexpr std::array<uchar, 256> MakeStringTable() {
  std::array<uchar, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}
constexpr std::array<uchar, 256> kStringClass = MakeStringTable();

inline bool IsSpace(uchar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of each hexadecimal digit; 0xFF for other bytes.
constexpr std::array<uchar, 256> MakeHexTable() {
  std::array<uchar, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uchar>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<uchar>(10 + c);
  return t;
}
constexpr std::array<uchar, 256> kHexValue = MakeHexTable();

// kHexAt[i][c]: digit c at place i of four, shifted into place, so that four
// lookups or'ed give the value; at least 0x10000 when c is no digit.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeHexAtTable() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 256; ++c) {
      const uint32_t v = kHexValue[c];
      t[i][c] = v < 16 ? v << (12 - 4 * i) : 0x10000;
    }
  }
  return t;
}
constexpr std::array<std::array<uint32_t, 256>, 4> kHexAt = MakeHexAtTable();

// The byte that each simple escape stands for; 0x10000 after a backslash
// where no simple escape is ('u' included).
constexpr std::array<uint32_t, 256> MakeSimpleEscapeTable() {
  std::array<uint32_t, 256> t{};
  t.fill(0x10000);
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}
constexpr std::array<uint32_t, 256> kSimpleEscape = MakeSimpleEscapeTable();

// The character of a syntax error between apostrophes.
std::string QuoteChar(uchar c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c == '\\') return "'\\\\'";
  std::string s = "'";
  if (c >= 0x20 && c < 0x7F) {
    s.push_back(static_cast<char>(c));
  } else {
    switch (c) {
      case '\a':
        s += "\\a";
        break;
      case '\b':
        s += "\\b";
        break;
      case '\f':
        s += "\\f";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\v':
        s += "\\v";
        break;
      default:
        s += "\\x";
        s.push_back(kHex[c >> 4]);
        s.push_back(kHex[c & 0xF]);
    }
  }
  s.push_back('\'');
  return s;
}

enum class Field { kNone, kCmd, kCombinedOut, kExitCode };

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    uchar x = static_cast<uchar>(a[i]), y = static_cast<uchar>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<uchar>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uchar>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Exact match first, then a match without regard to letter case. For these
// three names simple Unicode case folding adds nothing to ASCII folding: the
// only non-ASCII characters folding to ASCII letters are U+212A (k) and
// U+017F (s), and no name holds a k or an s.
Field MatchKey(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"Cmd", Field::kCmd}, {"CombinedOut", Field::kCombinedOut}, {"ExitCode", Field::kExitCode}};
  for (const auto& [name, f] : kFields)
    if (key == name) return f;
  for (const auto& [name, f] : kFields)
    if (EqualFoldAscii(key, name)) return f;
  return Field::kNone;
}

const char* FieldName(Field f) {
  switch (f) {
    case Field::kCmd:
      return "Cmd";
    case Field::kCombinedOut:
      return "CombinedOut";
    case Field::kExitCode:
      return "ExitCode";
    default:
      return "";
  }
}

// Reads the JSON text in one pass with an explicit stack: every byte is
// checked, and the record's fields are filled on the way. A syntax error
// ends the reading at once; the first error of kind is kept and reported
// only when the whole text turns out to be well-formed.
class Reader {
 public:
  explicit Reader(std::string_view payload)
      : begin_(reinterpret_cast<const uchar*>(payload.data())),
        p_(begin_),
        end_(begin_ + payload.size()) {}

  std::optional<std::string> Run(Execution& rec);

 private:
  enum class State { kValue, kKey, kAfterValue };
  enum Container : uchar { kArray, kObject };

  bool Syntax(uchar c, const char* context) {
    err_ = "invalid character " + QuoteChar(c) + " " + context;
    return false;
  }
  bool Eof() {
    err_ = "unexpected end of JSON input";
    return false;
  }
  void Kind(const std::string& kind, Field f) {
    if (kind_err_) return;
    if (f == Field::kNone) {
      kind_err_ = "cannot unmarshal " + kind + " into value of type Execution";
    } else {
      kind_err_ = "cannot unmarshal " + kind + " into field Execution." + FieldName(f) +
                  " of type " + (f == Field::kExitCode ? "int64" : "string");
    }
  }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  bool Push(Container c) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Syntax(*p_, "exceeded max depth");
    stack_.push_back(c);
    return true;
  }

  // Opens an object or array at its bracket: an empty one is closed at once,
  // else the next token is a key (objects) or a value (arrays).
  bool Open(Container c, State& state) {
    if (!Push(c)) return false;
    ++p_;
    SkipSpace();
    if (p_ >= end_) {
      Eof();
      return false;
    }
    const uchar closing = c == kObject ? uchar{'}'} : uchar{']'};
    if (*p_ == closing) {
      ++p_;
      stack_.pop_back();
      state = State::kAfterValue;
    } else {
      state = c == kObject ? State::kKey : State::kValue;
    }
    return true;
  }

  // Reads a string literal starting at its opening quotation mark; decodes it
  // into dst when dst is not null.
  bool String(std::string* dst) { return dst != nullptr ? Text<true>(dst) : Text<false>(nullptr); }
  template <bool kDecode>
  bool Text(std::string* dst);
  bool Number();
  bool Literal(const char* word);
  void StoreNumber(Field f, std::string_view text, Execution& rec);

  const uchar* begin_;
  const uchar* p_;
  const uchar* end_;
  std::vector<uchar> stack_;
  std::string err_;
  std::optional<std::string> kind_err_;
};

// The bytes from p to the closing quotation mark of a string literal (or to
// end): the decoded text's size unless it holds invalid bytes, so a long
// text is allocated once instead of being copied as it grows.
size_t RawStringLength(const uchar* p, const uchar* end) {
  for (const uchar* q = p; q < end;) {
    const auto* quote = static_cast<const uchar*>(std::memchr(q, '"', static_cast<size_t>(end - q)));
    if (quote == nullptr) break;
    size_t backslashes = 0;
    for (const uchar* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return static_cast<size_t>(quote - p);
    q = quote + 1;
  }
  return static_cast<size_t>(end - p);
}

template <bool kDecode>
bool Reader::Text(std::string* dst) {
  // Local cursors: the members could alias the bytes written through out.o.
  const uchar* p = p_ + 1;  // past the opening quotation mark
  const uchar* const end = end_;
  // Without dst the bytes go to a scratch buffer, rewritten at every step.
  std::array<char, 2 * kStep> scratch{};
  Out out{};
  if constexpr (kDecode) {
    dst->reserve(dst->size() + RawStringLength(p, end) + 2 * kStep);
    out = OutTo(*dst);
  }
  for (;;) {
    if constexpr (kDecode) {
      Room(out);
    } else {
      out.o = scratch.data();
    }
    if (end - p >= 32) {
      // Sixteen bytes are tested and copied at once, and the first escape or
      // multi-byte character among them is decoded at once, without a byte
      // loop; anything unusual (the end of the literal, errors, surrogates,
      // invalid bytes) is left to the step below. One character a round,
      // with no inner loop whose exit would be mispredicted, and whether a
      // 'u' follows the backslash comes from a mask made beside the first.
      const uint32_t m = ReadAttention16(p);
      const uint32_t us = Equal16(p + 1, 'u');  // bit k: a 'u' follows byte k
      Copy16(out.o, p);
      if (m == 0) {
        p += 16;
        out.o += 16;
        continue;
      }
      const auto k = static_cast<size_t>(std::countr_zero(m));
      out.o += k;
      p += k;
      if (*p == '\\') {
        // Simple and \u escapes take one path, chosen by selects rather than
        // branches since they come in any order; the four bytes after a
        // simple escape are read but not used.
        const uint32_t hex = kHexAt[0][p[2]] | kHexAt[1][p[3]] | kHexAt[2][p[4]] | kHexAt[3][p[5]];
        const uint32_t u = (us >> k) & 1;
        const uint32_t r = Select(u != 0, hex, kSimpleEscape[p[1]]);
        if (r < 0x10000 && (r & 0xF800) != 0xD800) {
          out.o += utf8::PutBmp(out.o, r);
          p += 2 + (static_cast<size_t>(u) << 2);
          continue;
        }
      } else if (*p >= 0x80) {
        const size_t n = utf8::SeqLenAt(p);
        if (n != 0) {
          std::memcpy(out.o, p, 4);
          out.o += n;
          p += n;
          continue;
        }
      }
    }
    // One character, byte by byte: the last bytes, the end of the literal,
    // errors, surrogates, invalid bytes.
    if (p >= end) return Eof();
    const uchar c = *p;
    switch (kStringClass[c]) {
      case kPlain:
        *out.o++ = static_cast<char>(c);
        ++p;
        continue;
      case kHigh: {
        const size_t n = utf8::SeqLen(p, static_cast<size_t>(end - p));
        if (n != 0) {
          std::memcpy(out.o, p, n);
          out.o += n;
          p += n;
        } else {
          std::memcpy(out.o, utf8::kReplacement, 3);
          out.o += 3;
          ++p;
        }
        continue;
      }
      case kQuote:
        p_ = p + 1;
        if constexpr (kDecode) Finish(out);
        return true;
      case kControl:
        return Syntax(c, "in string literal");
      case kBackslash:
        break;
    }
    // An escape.
    ++p;
    if (p >= end) return Eof();
    const uchar e = *p++;
    if (e != 'u') {
      if (kSimpleEscape[e] >= 0x10000) return Syntax(e, "in string escape code");
      *out.o++ = static_cast<char>(kSimpleEscape[e]);
      continue;
    }
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      if (p >= end) return Eof();
      const uint32_t h = kHexValue[*p];
      if (h >= 16) return Syntax(*p, "in \\u hexadecimal character escape");
      r = (r << 4) | h;
      ++p;
    }
    if (r >= 0xD800 && r <= 0xDFFF) {
      uint32_t joined = 0xFFFD;
      // A high surrogate joins a following escape of a low one; anything else
      // after it is read on its own.
      if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        uint32_t r2 = 0;
        bool ok = true;
        for (int i = 2; i < 6 && ok; ++i) {
          const uint32_t h = kHexValue[p[i]];
          ok = h < 16;
          r2 = (r2 << 4) | (ok ? h : 0);
        }
        if (ok && r2 >= 0xDC00 && r2 <= 0xDFFF) {
          joined = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          p += 6;
        }
      }
      r = joined;
    }
    out.o += utf8::Put(out.o, r);
  }
}

// Reads a number literal; p_ is at its first byte ('-' or a digit).
bool Reader::Number() {
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_) return Eof();
    if (*p_ < '0' || *p_ > '9') return Syntax(*p_, "in numeric literal");
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) return Eof();
    if (*p_ < '0' || *p_ > '9') return Syntax(*p_, "after decimal point in numeric literal");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return Eof();
    if (*p_ < '0' || *p_ > '9') return Syntax(*p_, "in exponent of numeric literal");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  return true;
}

// Reads the literal true, false or null; p_ is at its first letter.
bool Reader::Literal(const char* word) {
  ++p_;
  for (const char* w = word + 1; *w != '\0'; ++w) {
    if (p_ >= end_) return Eof();
    if (*p_ != static_cast<uchar>(*w)) {
      const std::string context = std::string("in literal ") + word + " (expecting " +
                                  QuoteChar(static_cast<uchar>(*w)) + ")";
      return Syntax(*p_, context.c_str());
    }
    ++p_;
  }
  return true;
}

// An integer within int64, written without fraction or exponent.
void Reader::StoreNumber(Field f, std::string_view text, Execution& rec) {
  if (f != Field::kExitCode) {
    Kind("number " + std::string(text), f);
    return;
  }
  size_t i = 0;
  const bool neg = !text.empty() && text[0] == '-';
  if (neg) i = 1;
  const uint64_t limit =
      neg ? (static_cast<uint64_t>(INT64_MAX) + 1) : static_cast<uint64_t>(INT64_MAX);
  uint64_t v = 0;
  bool ok = i < text.size();
  for (; ok && i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + d;
  }
  if (!ok) {
    Kind("number " + std::string(text), f);
    return;
  }
  if (kind_err_) return;
  rec.ExitCode = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<std::string> Reader::Run(Execution& rec) {
  // Filling happens only for the members of a top-level object.
  bool record = false;
  Field field = Field::kNone;
  std::string key;
  State state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue: {
        SkipSpace();
        if (p_ >= end_) {
          Eof();
          return err_;
        }
        const size_t depth = stack_.size();
        // The field this value fills: at depth 1 of the record object, the
        // member's field; at the top, the record itself (kNone).
        const bool top = depth == 0;
        const bool member = record && depth == 1;
        const bool target = top || (member && field != Field::kNone);
        const Field f = top ? Field::kNone : field;
        const uchar c = *p_;
        switch (c) {
          case '{':
            if (top) {
              record = true;
            } else if (target) {
              Kind("object", f);
            }
            if (!Open(kObject, state)) return err_;
            continue;
          case '[':
            if (target) Kind("array", f);
            if (!Open(kArray, state)) return err_;
            continue;
          case '"': {
            std::string* dst = nullptr;
            if (target) {
              if (f == Field::kCmd || f == Field::kCombinedOut) {
                if (!kind_err_) {
                  dst = f == Field::kCmd ? &rec.Cmd : &rec.CombinedOut;
                  dst->clear();
                }
              } else {
                Kind("string", f);
              }
            }
            if (!String(dst)) return err_;
            state = State::kAfterValue;
            continue;
          }
          case 't':
          case 'f':
            if (!Literal(c == 't' ? "true" : "false")) return err_;
            if (target) Kind("bool", f);
            state = State::kAfterValue;
            continue;
          case 'n':
            if (!Literal("null")) return err_;
            state = State::kAfterValue;  // null changes nothing
            continue;
          default:
            if (c == '-' || (c >= '0' && c <= '9')) {
              const uchar* start = p_;
              if (!Number()) return err_;
              if (target) {
                StoreNumber(f,
                            std::string_view(reinterpret_cast<const char*>(start),
                                             static_cast<size_t>(p_ - start)),
                            rec);
              }
              state = State::kAfterValue;
              continue;
            }
            Syntax(c, "looking for beginning of value");
            return err_;
        }
      }
      case State::kKey: {
        SkipSpace();
        if (p_ >= end_) {
          Eof();
          return err_;
        }
        if (*p_ != '"') {
          Syntax(*p_, "looking for beginning of object key string");
          return err_;
        }
        const bool member = record && stack_.size() == 1;
        if (member) key.clear();
        if (!String(member ? &key : nullptr)) return err_;
        if (member) field = MatchKey(key);
        SkipSpace();
        if (p_ >= end_) {
          Eof();
          return err_;
        }
        if (*p_ != ':') {
          Syntax(*p_, "after object key");
          return err_;
        }
        ++p_;
        state = State::kValue;
        continue;
      }
      case State::kAfterValue: {
        SkipSpace();
        if (stack_.empty()) {
          if (p_ < end_) {
            Syntax(*p_, "after top-level value");
            return err_;
          }
          if (kind_err_) return kind_err_;
          return std::nullopt;
        }
        if (p_ >= end_) {
          Eof();
          return err_;
        }
        const uchar c = *p_;
        if (stack_.back() == kObject) {
          if (c == ',') {
            ++p_;
            state = State::kKey;
          } else if (c == '}') {
            ++p_;
            stack_.pop_back();
          } else {
            {
              Syntax(c, "after object key:value pair");
              return err_;
            }
          }
        } else {
          if (c == ',') {
            ++p_;
            state = State::kValue;
          } else if (c == ']') {
            ++p_;
            stack_.pop_back();
          } else {
            {
              Syntax(c, "after array element");
              return err_;
            }
          }
        }
        continue;
      }
    }
  }
}

}  // namespace

Expected<Execution> ParseExecution(std::string_view payload) {
  Execution rec;
  Reader reader(payload);
  if (std::optional<std::string> err = reader.Run(rec)) return Fail(std::move(*err));
  return rec;
}

}  // namespace brimlet
