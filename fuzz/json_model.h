// A recursive-descent reading of a record's JSON text, written from the
// grammar and the record rules apart from the program's reader, for the
// fuzz target to compare with. Slow and plain on purpose.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record.h"
#include "utf8_model.h"

namespace fuzzmodel {

// Judges a text by the JSON grammar and the record rules, and gives either the record or the kind
// of refusal. Read() skips space and calls Value(), which recurses through Object() and Array()
// while one cursor, i_, moves forward over the text. A Target passed down says what each value
// fills. Syntax faults return false up the whole chain at once, while a value of the wrong kind
// only sets a flag and reading goes on, so a later syntax fault outranks it.
struct JsonVerdict {
  enum Kind { kRecord, kWrongKind, kEndOfInput, kBadChar } kind = kRecord;
  brimlet::Execution record;  // for kRecord
};

class JsonModel {
 public:
  // Keeps a view and no copy, so the text must outlive the model.
  explicit JsonModel(std::string_view s) : s_(s) {}

  // Call it once per object: the cursor, flags and partial record are not reset.
  JsonVerdict Read() {
    JsonVerdict v;
    Space();
    if (!Value(0, kTop)) {
      v.kind = eof_ ? JsonVerdict::kEndOfInput : JsonVerdict::kBadChar;
      return v;
    }
    Space();
    if (i_ != s_.size()) {
      // Text left after a complete value is a bad character, never an end of input, since there is
      // still a byte to blame.
      v.kind = JsonVerdict::kBadChar;
      return v;
    }
    // A record lacks no field: one that does is refused as a wrong kind is.
    if (wrong_ || seen_ != ((1U << kCmd) | (1U << kOut) | (1U << kCode))) {
      v.kind = JsonVerdict::kWrongKind;
      return v;
    }
    v.record = rec_;
    return v;
  }

 private:
  // What a value fills: the whole record, one field, or nothing.
  enum Target { kTop, kCmd, kOut, kCode, kNone };

  // Tells the two syntax faults apart by the cursor alone, so callers must leave i_ on the
  // offending byte, or at the end when the text ran out.
  bool Fail() {
    eof_ = i_ >= s_.size();
    return false;
  }
  bool At(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  static Target FieldOf(std::string_view key) {
    if (key == "Cmd") return kCmd;
    if (key == "CombinedOut") return kOut;
    if (key == "ExitCode") return kCode;
    auto lower = [](std::string_view k) {
      std::string out(k);
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return out;
    };
    const std::string l = lower(key);
    if (l == "cmd") return kCmd;
    if (l == "combinedout") return kOut;
    if (l == "exitcode") return kCode;
    return kNone;
  }

  // Appends cp as UTF-8: 0x20AC becomes E2 82 AC. It does not check for surrogates; String()
  // replaces them first.
  static void Put(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  static long Hex4Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits at s_[at]; -1 when they are not.
  long Hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const long d = Hex4Digit(s_[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Appends the decoded text to out and leaves the cursor after the closing quotation mark. On
  // failure out holds a partial text, which the callers drop.
  bool String(std::string& out) {
    ++i_;  // opening quotation mark
    for (;;) {
      if (i_ >= s_.size()) return Fail();
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail();
      if (c >= 0x80) {
        const Char ch = DecodeAt(s_, i_);
        if (ch.cp < 0)
          out += "\xEF\xBF\xBD";
        else
          out.append(s_.substr(i_, ch.len));
        i_ += ch.len;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return Fail();
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          continue;
        case '\\':
          out.push_back('\\');
          continue;
        case '/':
          out.push_back('/');
          continue;
        case 'b':
          out.push_back('\b');
          continue;
        case 'f':
          out.push_back('\f');
          continue;
        case 'n':
          out.push_back('\n');
          continue;
        case 'r':
          out.push_back('\r');
          continue;
        case 't':
          out.push_back('\t');
          continue;
        case 'u':
          break;
        default:
          // The unknown escape letter is already consumed; stepping back puts the cursor on it.
          // Otherwise a text ending right there would count as an end of input.
          --i_;
          return Fail();
      }
      // Digit by digit, so that a short escape at the end is an end of input.
      uint32_t cp = 0;
      for (int k = 0; k < 4; ++k) {
        if (i_ >= s_.size()) return Fail();
        const long d = Hex4Digit(s_[i_]);
        if (d < 0) return Fail();
        cp = cp * 16 + static_cast<uint32_t>(d);
        ++i_;
      }
      if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
        const long lo = Hex4(i_ + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          i_ += 6;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      Put(out, cp);
    }
  }

  // Checks the grammar first, then whether the number suits its target. After a leading 0 no more
  // digits are taken, so "01" leaves the 1 for the caller to refuse as a bad character.
  bool Number(Target t) {
    const size_t start = i_;
    bool whole = true;
    if (At('-')) ++i_;
    if (!Digit()) return Fail();
    if (At('0'))
      ++i_;
    else
      while (Digit()) ++i_;
    if (At('.')) {
      whole = false;
      ++i_;
      if (!Digit()) return Fail();
      while (Digit()) ++i_;
    }
    if (At('e') || At('E')) {
      whole = false;
      ++i_;
      if (At('+') || At('-')) ++i_;
      if (!Digit()) return Fail();
      while (Digit()) ++i_;
    }
    if (t == kCode) {
      int64_t v = 0;
      const char* b = s_.data() + start;
      const char* e = s_.data() + i_;
      const auto r = std::from_chars(b, e, v);
      // ExitCode takes only an integer that fits int64_t: 1.0, 1e2 and 9223372036854775808 are all
      // valid JSON but the wrong kind.
      if (whole && r.ec == std::errc() && r.ptr == e) {
        if (!wrong_) rec_.ExitCode = v;
      } else {
        wrong_ = true;
      }
    } else if (t != kNone) {
      wrong_ = true;
    }
    return true;
  }

  // Compares byte by byte, so "tru" at the end is an end of input and "trux" stops on the x.
  bool Word(std::string_view w) {
    for (char c : w) {
      if (i_ >= s_.size() || s_[i_] != c) return Fail();
      ++i_;
    }
    return true;
  }

  // An object at its '{', whose members fill the record at the top.
  bool Object(int depth, Target t) {
    ++i_;
    // An object given for a field is the wrong kind, yet its members are still read for their
    // syntax.
    if (t != kTop && t != kNone) wrong_ = true;
    Space();
    if (At('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      Space();
      // Also reached after a comma, so a trailing comma as in {"a":1,} fails on the brace.
      if (!At('"')) return Fail();
      std::string key;
      if (!String(key)) return false;
      Space();
      if (!At(':')) return Fail();
      ++i_;
      Space();
      // Only members of the outermost object can fill fields; a "Cmd" nested deeper is ignored.
      const Target field = t == kTop ? FieldOf(key) : kNone;
      // Repeated members are allowed: the bit is already set, and the later value overwrites the
      // earlier one.
      if (field == kCmd || field == kOut || field == kCode) seen_ |= 1U << field;
      if (!Value(depth + 1, field)) return false;
      Space();
      if (At('}')) {
        ++i_;
        return true;
      }
      if (!At(',')) return Fail();
      ++i_;
    }
  }

  // An array at its '['.
  bool Array(int depth, Target t) {
    ++i_;
    if (t != kNone) wrong_ = true;
    Space();
    if (At(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      Space();
      if (!Value(depth + 1, kNone)) return false;
      Space();
      if (At(']')) {
        ++i_;
        return true;
      }
      if (!At(',')) return Fail();
      ++i_;
    }
  }

  // Expects space to be skipped already. The depth counts the containers open around this value,
  // so one at depth 9999 is the last accepted; this also bounds the recursion.
  bool Value(int depth, Target t) {
    if (i_ >= s_.size()) return Fail();
    const char c = s_[i_];
    // The reader's nesting bound: at most 10,000 open containers.
    if ((c == '{' || c == '[') && depth >= 10000) return Fail();
    if (c == '{') return Object(depth, t);
    if (c == '[') return Array(depth, t);
    if (c == '"') {
      std::string text;
      if (!String(text)) return false;
      if (t == kCmd || t == kOut) {
        if (!wrong_) (t == kCmd ? rec_.Cmd : rec_.CombinedOut) = text;
      } else if (t != kNone) {
        wrong_ = true;
      }
      return true;
    }
    if (c == 't' || c == 'f') {
      if (!Word(c == 't' ? "true" : "false")) return false;
      if (t != kNone) wrong_ = true;
      return true;
    }
    if (c == 'n') {
      if (!Word("null")) return false;
      if (t != kNone) wrong_ = true;  // no field, nor the record, is null
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(t);
    return Fail();
  }

  std::string_view s_;
  size_t i_ = 0;
  // Meaningful only once a read has returned false.
  bool eof_ = false;
  // Never cleared once set; from then on no field is stored.
  bool wrong_ = false;
  unsigned seen_ = 0;  // 1 << each field a member of the record named
  brimlet::Execution rec_;
};

}  // namespace fuzzmodel
