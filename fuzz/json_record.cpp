// The JSON record reader and writer. Any text: no crash, the verdict and
// the record are those of a plain recursive-descent reading, and a text that
// is accepted reads back from its own serialisation as the same record. Any
// record: its text has the fixed five-line layout and reads back as the same
// record, with each malformed UTF-8 byte turned into U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json_model.h"
#include "json_read.h"
#include "json_write_internal.h"
#include "utf8_model.h"

namespace {

// The five lines: braces, one member a line, one-space indent, and nothing
// that needs escaping left raw.
void CheckLayout(const std::string& text, const brimlet::Execution& e) {
  FUZZ_REQUIRE(fuzzmodel::IsUtf8(text), "the text is well-formed UTF-8");
  size_t newlines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++newlines;
      continue;
    }
    FUZZ_REQUIRE(c >= 0x20, "no raw control byte");
    FUZZ_REQUIRE(c != '<' && c != '>' && c != '&', "HTML characters escaped");
  }
  FUZZ_REQUIRE(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
               "line and paragraph separators escaped");
  FUZZ_REQUIRE(newlines == 4, "five lines");
  FUZZ_REQUIRE(
      text.find(brimlet::kStartMarker) == std::string::npos && text.find(brimlet::kEndMarker) == std::string::npos,
      "no marker in the JSON text");
  FUZZ_REQUIRE(text.starts_with("{\n \"Cmd\": \""), "first member is Cmd");
  const size_t out = text.find("\",\n \"CombinedOut\": \"");
  FUZZ_REQUIRE(out != std::string::npos, "second member is CombinedOut");
  const std::string tail = "\",\n \"ExitCode\": " + std::to_string(e.ExitCode) + "\n}";
  FUZZ_REQUIRE(text.ends_with(tail), "last member is the decimal ExitCode");
}

void CheckReadsBack(const brimlet::Execution& e) {
  const std::string text = ExecutionJSON(e);
  CheckLayout(text, e);
  const brimlet::Expected<brimlet::Execution> back = brimlet::ParseExecution(text);
  FUZZ_REQUIRE(back.has_value(), "a serialised record is accepted");
  FUZZ_REQUIRE(back->ExitCode == e.ExitCode, "ExitCode reads back");
  FUZZ_REQUIRE(back->Cmd == fuzzmodel::Sanitize(e.Cmd), "Cmd reads back");
  FUZZ_REQUIRE(back->CombinedOut == fuzzmodel::Sanitize(e.CombinedOut), "CombinedOut reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const fuzzmodel::JsonVerdict want = fuzzmodel::JsonModel(input).Read();
  const brimlet::Expected<brimlet::Execution> read = brimlet::ParseExecution(input);
  if (!read) {
    const std::string* err = &read.error().message;
    switch (want.kind) {
      case fuzzmodel::JsonVerdict::kRecord:
        FUZZ_REQUIRE(false, "a valid record is accepted");
        break;
      case fuzzmodel::JsonVerdict::kWrongKind:
        FUZZ_REQUIRE(err->starts_with("cannot unmarshal ") || err->starts_with("missing field Execution."),
                     "a wrong kind or a missing field is reported as such");
        break;
      case fuzzmodel::JsonVerdict::kEndOfInput:
        FUZZ_REQUIRE(*err == "unexpected end of JSON input", "a text cut short is reported as such");
        break;
      case fuzzmodel::JsonVerdict::kBadChar:
        FUZZ_REQUIRE(err->starts_with("invalid character '"), "a bad character is reported as such");
        break;
    }
  } else {
    FUZZ_REQUIRE(want.kind == fuzzmodel::JsonVerdict::kRecord, "only a valid record is accepted");
    FUZZ_REQUIRE(*read == want.record, "the record read is the one the text gives");
    FUZZ_REQUIRE(fuzzmodel::IsUtf8(read->Cmd) && fuzzmodel::IsUtf8(read->CombinedOut),
                 "texts read are well-formed UTF-8");
    CheckReadsBack(*read);  // and so read back unchanged
  }

  // The lazy reading: the same verdict, and the same record once the output
  // literal is decoded.
  const brimlet::Expected<brimlet::LazyExecution> lazy = brimlet::ParseExecutionLazily(input);
  FUZZ_REQUIRE(lazy.has_value() == read.has_value(), "the lazy reading has the same verdict");
  if (!lazy) {
    FUZZ_REQUIRE(lazy.error().message == read.error().message, "the lazy reading has the same fault");
  } else {
    const brimlet::Expected<std::string> out = brimlet::DecodeStringLiteral(lazy->CombinedOutLiteral);
    FUZZ_REQUIRE(out.has_value(), "an accepted output literal decodes");
    FUZZ_REQUIRE(lazy->Cmd == read->Cmd && lazy->ExitCode == read->ExitCode && *out == read->CombinedOut,
                 "the lazy reading gives the same record");
  }

  // The same bytes taken as a record's fields.
  FuzzedDataProvider fdp(data, size);
  brimlet::Execution made;
  made.ExitCode = fdp.ConsumeIntegral<int64_t>();
  made.Cmd = fdp.ConsumeRandomLengthString();
  made.CombinedOut = fdp.ConsumeRemainingBytesAsString();
  CheckReadsBack(made);
  return 0;
}
