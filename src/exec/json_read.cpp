// Speed: serves the record reader's budget (ParseExecution on escapes >= 800
// MB/s, bench/README.md). Measure a change before and after, A B A B: bench
// preset, then brimlet_bench --benchmark_filter='^ParseExecution/'.
#include "json_read.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_literal.h"
#include "json_read_internal.h"

namespace brimlet {

namespace {

using uchar = unsigned char;

constexpr int kMaxDepth = 10000;

inline bool IsSpace(uchar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the JSON text in one pass with an explicit stack: every byte is
// checked, and the record's fields are filled on the way. A syntax error
// ends the reading at once; the first error of kind is kept and reported
// only when the whole text turns out to be well-formed.
class Reader {
 public:
  // With lazyOut, a CombinedOut literal is only checked, and its place kept
  // in *lazyOut instead of its text in the record.
  explicit Reader(std::string_view payload, std::string_view* lazyOut = nullptr)
      : p_(reinterpret_cast<const uchar*>(payload.data())), end_(p_ + payload.size()), lazy_out_(lazyOut) {}

  // The fault, or none when the record is read.
  Expected<void> Run(Execution& rec);

 private:
  enum class State { kValue, kKey, kAfterValue, kDone };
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
      kind_err_ = "cannot unmarshal " + kind + " into field Execution." + FieldName(f) + " of type " +
                  (f == Field::kExitCode ? "int64" : "string");
    }
  }
  // The first field the record lacks, named as a wrong kind names it; none
  // when it has all three. Every record the program writes has them all.
  std::optional<std::string> Missing() const {
    for (Field f : {Field::kCmd, Field::kCombinedOut, Field::kExitCode}) {
      if ((seen_ & fieldBit(f)) == 0)
        return std::string("missing field Execution.") + FieldName(f) + " of type " +
               (f == Field::kExitCode ? "int64" : "string");
    }
    return std::nullopt;
  }
  static unsigned fieldBit(Field f) { return 1U << static_cast<unsigned>(f); }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  // The three states of the reading, one token each.
  bool Value(Execution& rec);
  bool Key();
  bool AfterValue();

  bool Open(Container c);
  // Reads a string literal starting at its opening quotation mark; decodes it
  // into dst when dst is not null.
  bool String(std::string* dst);
  std::string* StringField(Field f, Execution& rec);
  bool NumberValue(bool target, Field f, Execution& rec);
  bool Number();
  bool Literal(const char* word);
  void StoreNumber(Field f, std::string_view text, Execution& rec);

  const uchar* p_;
  const uchar* end_;
  std::string_view* lazy_out_;
  std::vector<uchar> stack_;
  State state_ = State::kValue;
  // Filling happens only for the members of a top-level object.
  bool record_ = false;
  Field field_ = Field::kNone;  // the field of the member being read
  unsigned seen_ = 0;           // fieldBit of each field a member named
  std::string key_;
  std::string err_;
  std::optional<std::string> kind_err_;
};

// Opens an object or array at its bracket: an empty one is closed at once,
// else the next token is a key (objects) or a value (arrays).
bool Reader::Open(Container c) {
  if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return Syntax(*p_, "exceeded max depth");
  stack_.push_back(c);
  ++p_;
  SkipSpace();
  if (p_ >= end_) return Eof();
  const uchar closing = c == kObject ? uchar{'}'} : uchar{']'};
  if (*p_ == closing) {
    ++p_;
    stack_.pop_back();
    state_ = State::kAfterValue;
  } else {
    state_ = c == kObject ? State::kKey : State::kValue;
  }
  return true;
}

bool Reader::String(std::string* dst) {
  LiteralFault fault;
  const uchar* after = ReadStringLiteral(p_, end_, dst, fault);
  if (after == nullptr) return fault.eof ? Eof() : Syntax(fault.c, fault.context);
  p_ = after;
  return true;
}

// The string that a text value of field f is read into, emptied: Cmd or
// CombinedOut; none for another field (a wrong kind) or after a wrong kind.
std::string* Reader::StringField(Field f, Execution& rec) {
  if (f != Field::kCmd && f != Field::kCombinedOut) {
    Kind("string", f);
    return nullptr;
  }
  if (kind_err_) return nullptr;
  std::string* dst = f == Field::kCmd ? &rec.Cmd : &rec.CombinedOut;
  dst->clear();
  return dst;
}

bool Reader::NumberValue(bool target, Field f, Execution& rec) {
  const uchar* start = p_;
  if (!Number()) return false;
  if (target) {
    StoreNumber(f, std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)), rec);
  }
  return true;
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
      const std::string context =
          std::string("in literal ") + word + " (expecting " + QuoteChar(static_cast<uchar>(*w)) + ")";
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
  const uint64_t limit = neg ? (static_cast<uint64_t>(INT64_MAX) + 1) : static_cast<uint64_t>(INT64_MAX);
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

bool Reader::Value(Execution& rec) {
  SkipSpace();
  if (p_ >= end_) return Eof();
  // The field this value fills: at depth 1 of the record object, the
  // member's field; at the top, the record itself (kNone).
  const size_t depth = stack_.size();
  const bool top = depth == 0;
  const bool target = top || (record_ && depth == 1 && field_ != Field::kNone);
  const Field f = top ? Field::kNone : field_;
  const uchar c = *p_;
  state_ = State::kAfterValue;  // unless a bracket opens
  switch (c) {
    case '{':
      if (top) {
        record_ = true;
      } else if (target) {
        Kind("object", f);
      }
      return Open(kObject);
    case '[':
      if (target) Kind("array", f);
      return Open(kArray);
    case '"':
      if (lazy_out_ != nullptr && target && f == Field::kCombinedOut && !kind_err_) {
        const uchar* start = p_;
        if (!String(nullptr)) return false;
        *lazy_out_ = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
        return true;
      }
      return String(target ? StringField(f, rec) : nullptr);
    case 't':
    case 'f':
      if (!Literal(c == 't' ? "true" : "false")) return false;
      if (target) Kind("bool", f);
      return true;
    case 'n':
      if (!Literal("null")) return false;
      if (target) Kind("null", f);  // a record's field is never null
      return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return NumberValue(target, f, rec);
      return Syntax(c, "looking for beginning of value");
  }
}

bool Reader::Key() {
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != '"') return Syntax(*p_, "looking for beginning of object key string");
  const bool member = record_ && stack_.size() == 1;
  if (member) key_.clear();
  if (!String(member ? &key_ : nullptr)) return false;
  if (member) {
    field_ = MatchKey(key_);
    seen_ |= fieldBit(field_);
  }
  SkipSpace();
  if (p_ >= end_) return Eof();
  if (*p_ != ':') return Syntax(*p_, "after object key");
  ++p_;
  state_ = State::kValue;
  return true;
}

bool Reader::AfterValue() {
  SkipSpace();
  if (stack_.empty()) {
    if (p_ < end_) return Syntax(*p_, "after top-level value");
    state_ = State::kDone;
    return true;
  }
  if (p_ >= end_) return Eof();
  const bool object = stack_.back() == kObject;
  const uchar c = *p_;
  if (c == ',') {
    ++p_;
    state_ = object ? State::kKey : State::kValue;
    return true;
  }
  if (c == (object ? uchar{'}'} : uchar{']'})) {
    ++p_;
    stack_.pop_back();
    return true;
  }
  return Syntax(c, object ? "after object key:value pair" : "after array element");
}

Expected<void> Reader::Run(Execution& rec) {
  for (;;) {
    bool ok = true;
    switch (state_) {
      case State::kValue:
        ok = Value(rec);
        break;
      case State::kKey:
        ok = Key();
        break;
      case State::kAfterValue:
        ok = AfterValue();
        break;
      case State::kDone:
        if (kind_err_) return Fail(*kind_err_);
        if (std::optional<std::string> missing = Missing()) return Fail(std::move(*missing));
        return {};
    }
    if (!ok) return Fail(err_);
  }
}

}  // namespace

Expected<Execution> ParseExecution(std::string_view payload) {
  Execution rec;
  Reader reader(payload);
  if (Expected<void> read = reader.Run(rec); !read) return Unexpected(std::move(read).error());
  return rec;
}

Expected<LazyExecution> ParseExecutionLazily(std::string_view payload) {
  Execution rec;
  LazyExecution lazy;
  Reader reader(payload, &lazy.CombinedOutLiteral);
  if (Expected<void> read = reader.Run(rec); !read) return Unexpected(std::move(read).error());
  lazy.Cmd = std::move(rec.Cmd);
  lazy.ExitCode = rec.ExitCode;
  return lazy;
}

Expected<std::string> DecodeStringLiteral(std::string_view literal) {
  std::string text;
  if (literal.empty()) return text;
  const auto* p = reinterpret_cast<const uchar*>(literal.data());
  const uchar* end = p + literal.size();
  LiteralFault fault;
  if (*p != '"') return Fail("invalid character " + QuoteChar(*p) + " looking for beginning of value");
  const uchar* after = ReadStringLiteral(p, end, &text, fault);
  if (after == nullptr) {
    if (fault.eof) return Fail("unexpected end of JSON input");
    return Fail("invalid character " + QuoteChar(fault.c) + " " + fault.context);
  }
  if (after != end) return Fail("invalid character " + QuoteChar(*after) + " after top-level value");
  return text;
}

}  // namespace brimlet
