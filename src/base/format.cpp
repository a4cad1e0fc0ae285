/*
 * Builds message text by appending to a std::string. Format only estimates a size and reserves it;
 * FormatTo walks the format once from left to right and gives each verb the next argument through
 * AppendArg, which ends in a plain append, AppendInt or Quote. No state is kept between calls, and
 * text arguments are views, so what they point to must live until the call returns.
 */
#include "format.h"

#include <cstddef>
#include <cstring>

#include "text.h"
#include "utf8.h"

namespace brimlet {

void AppendInt(std::string& out, int64_t v) {
  // The longest result is INT64_MIN with 19 digits and a sign, 20 bytes, so 24 are enough.
  char buf[24];
  char* p = buf + sizeof buf;
  // Work on the unsigned magnitude so INT64_MIN needs no special case.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The digits come out last first, so the buffer fills from its end: 42 stores '2', then '4'
  // before it. Testing after the body lets 0 still write one digit.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

namespace {

// The argument's own type decides how it is written; the verb only chooses whether a text is
// quoted. So %d given a text prints the text, and a letter that is no known verb acts like %s.
void AppendArg(std::string& out, char verb, const FormatArg& a) {
  if (verb == 'q') {
    if (a.is_text()) {
      out += Quote(a.text());
    } else {
      AppendInt(out, a.integer());
    }
    return;
  }
  if (a.is_text()) {
    out += a.text();
  } else {
    AppendInt(out, a.integer());
  }
}

// The width is fixed and leading zeros stay: 0xA0 in 4 digits gives 00a0. Bits above the width are
// dropped, so the caller must pick digits to fit v.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(v >> (4 * i)) & 0xF]);
}

// Decodes one UTF-8 sequence at s[0]; returns its length, or 0 when no
// well-formed sequence (shortest form, no surrogate, at most U+10FFFF)
// begins there.
size_t DecodeRune(std::string_view s, char32_t& r) { return utf8::Decode(s, r); }

}  // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  size_t extra = 0;
  // An integer takes at most 20 bytes. A quoted text may outgrow this estimate, which costs only a
  // reallocation.
  for (const FormatArg& a : args) extra += a.is_text() ? a.text().size() : 20;
  out.reserve(format.size() + extra);
  FormatTo(out, format, args);
  return out;
}

void FormatTo(std::string& out, std::string_view format, std::initializer_list<FormatArg> args) {
  const FormatArg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    // A '%' as the very last byte has no verb and stays as it is.
    if (pct == std::string_view::npos || pct + 1 >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    size_t v = pct + 1;
    if (format[v] == '+') ++v;  // "%+v" prints a text the same as "%v"
    if (v >= format.size()) {
      out.append(format.substr(pct));
      break;
    }
    char verb = format[v];
    i = v + 1;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // This test must come before next is read, as args may be used up. "%+v" is then reported as
    // "%!v(MISSING)", without its plus.
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, verb, *next++);
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = DecodeRune(s.substr(i), r);
    // Only one byte is skipped, so decoding starts afresh at the next: C0 AF becomes \xc0\xaf, and
    // a valid character after a bad byte survives.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string CmdLine(std::string_view name, const std::vector<std::string>& args) {
  size_t n = name.size() + 1;
  for (const auto& a : args) n += a.size() + 1;
  std::string out;
  out.reserve(n);
  out.append(name);
  // The blank is written even without arguments, so the name "ls" alone gives "ls " with a
  // trailing blank.
  out.push_back(' ');
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(args[i]);
  }
  return out;
}

}  // namespace brimlet
