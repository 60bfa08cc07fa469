/*
 * Checks that a capture takes both kinds of write and then lets go of standard error, that DebugOn
 * nests, and that only true stamps are cut from log lines.
 */
#include "internal/testutil/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/mu/log.h"

namespace testutil {
namespace {

TEST(StderrCaptureTest, TakesStdioAndDescriptorWritesUntilFinish) {
  StderrCapture cap;
  fprintf(stderr, "one ");
  // This write bypasses stdio; "one " comes first in the file because stderr is unbuffered.
  ASSERT_EQ(write(STDERR_FILENO, "two\n", 4), 4);
  mu::Logf("three");
  const std::string text = cap.Finish();
  // The first eight bytes carry no stamp; the log line after them does, and its time varies, so it
  // is compared without the stamp.
  EXPECT_EQ(text.substr(0, 8), "one two\n");
  EXPECT_EQ(LogMessages(text.substr(8)), std::vector<std::string>{"three"});
  EXPECT_TRUE(IsStamp(text.substr(8))) << text;
  // Finish again gives the same text, and standard error is back.
  EXPECT_EQ(cap.Finish(), text);
  StderrCapture second;
  fprintf(stderr, "four");
  EXPECT_EQ(second.Finish(), "four");
}

TEST(StderrCaptureTest, DebugOnRestores) {
  ASSERT_FALSE(mu::Debug);
  {
    DebugOn on(true);
    EXPECT_TRUE(mu::Debug);
    {
      DebugOn off(false);
      EXPECT_FALSE(mu::Debug);
    }
    EXPECT_TRUE(mu::Debug);
  }
  EXPECT_FALSE(mu::Debug);
}

TEST(LogMessagesTest, DropsStampsOnly) {
  EXPECT_TRUE(IsStamp("2024/03/03 09:05:07 x"));
  EXPECT_TRUE(IsStamp("2024/03/03 09:05:07 "));
  EXPECT_FALSE(IsStamp("2024/03/03 09:05:07"));  // no space
  EXPECT_FALSE(IsStamp("2024-03-03 09:05:07 x"));
  EXPECT_FALSE(IsStamp("2024/03/03 09:05:7x x"));
  EXPECT_FALSE(IsStamp("    State{"));
  EXPECT_EQ(LogMessages(""), std::vector<std::string>{});
  // A stamp with nothing after it leaves an empty message, while State{ has no stamp and is kept
  // whole.
  EXPECT_EQ(LogMessages("2024/03/03 09:05:07 **DHRatchet\n"
                        "2024/03/03 09:05:07 0 ===\n"
                        "State{\n"
                        "2024/03/03 09:05:07 \n"
                        "no end"),
            (std::vector<std::string>{"**DHRatchet", "0 ===", "State{", "", "no end"}));
}

}  // namespace
}  // namespace testutil
