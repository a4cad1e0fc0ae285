// printf-style formatting over byte strings.
//
// Texts may hold any byte, NUL included, so formatting never goes through
// C varargs: each argument is a text or an integer, captured by FormatArg.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

// The hexadecimal digits in lower case: the one table of them, for the
// formatter's escapes, the JSON writer's and the JSON reader's (whose table
// of digit values is made from it).
inline constexpr char kHexDigits[] = "0123456789abcdef";

class FormatArg {
 public:
  FormatArg(std::string_view s) : is_text_(true), text_(s) {}
  FormatArg(const std::string& s) : is_text_(true), text_(s) {}
  FormatArg(const char* s) : is_text_(true), text_(s) {}
  // clang-format 14 cannot lay out a requires clause.
  // clang-format off
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) : is_text_(false), int_(static_cast<int64_t>(v)) {}
  // clang-format on

  bool is_text() const { return is_text_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }

 private:
  bool is_text_;
  std::string_view text_;
  int64_t int_ = 0;
};

// Formats with the verbs %s and %v/%+v (a text unchanged, an integer in
// decimal), %d (an integer in decimal), %q (a text quoted, see Quote) and %%.
// A verb without an argument is written as "%!s(MISSING)"; extra arguments
// are ignored.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);
// The same text appended to out, with no buffer of its own.
void FormatTo(std::string& out, std::string_view format, std::initializer_list<FormatArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... a) {
  return Format(format, {FormatArg(a)...});
}

// Appends v in decimal digits, with a minus sign when negative.
void AppendInt(std::string& out, int64_t v);

// Quotes a text in double quotation marks for messages: a backslash before
// '"' and '\', the escapes \a \b \f \n \r \t \v, \xNN for other control
// bytes, DEL and bytes that begin no valid UTF-8 sequence, and \uNNNN or
// \UNNNNNNNN for characters that are not printable. Printable characters
// (letters, marks, numbers, punctuation, symbols and the ASCII space: IsPrint
// in text.h) stay.
std::string Quote(std::string_view s);

// The system's description of an error number with a lower-case first letter.
std::string ErrnoText(int err);

// The command-line text: name, one blank, the arguments joined by blanks,
// as records, reports and recordings name a command.
std::string CmdLine(std::string_view name, const std::vector<std::string>& args);

}  // namespace brimlet
