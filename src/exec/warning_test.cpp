/*
 * Runs one warning with debug off and then on, expecting the same line on standard error both
 * times and in the log file only with debug on.
 */
#include "warning.h"

#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "shared_testutil.h"

namespace brimlet {
namespace {

std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty.
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

TEST(Warn, WritesStandardErrorAndTheDebugLogOnly) {
  for (bool debug : {false, true}) {
    TempDir dir;
    const std::string log = dir.path() + "/w.log";
    ASSERT_TRUE(OpenLog(log, debug));
    testing::internal::CaptureStderr();
    Warn("pin x=1 is odd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "brimlet: warning: pin x=1 is odd\n");
    // Read before CloseLog, so the entry must already be in the file when Warn returns.
    const std::string text = readFile(log);
    EXPECT_EQ(text.find("brimlet: warning: pin x=1 is odd\n") != std::string::npos, debug) << text;
    CloseLog();
  }
}

}  // namespace
}  // namespace brimlet
