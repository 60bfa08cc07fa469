/*
 * Tests the log, the stops, the text helpers and the errors built from system error numbers. Log
 * output is taken from standard error with StderrCapture and split into stamp and message, because
 * the stamp depends on the clock; the layout of the stamp is tested separately, with fixed times
 * and zones. Functions that end the process run under EXPECT_EXIT, which executes them in a child
 * process and checks its exit status and standard error. The remaining tests compare returned
 * strings with expected ones.
 */
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/mu/error.h"
#include "internal/mu/log.h"
#include "internal/mu/process.h"
#include "internal/mu/text.h"
#include "internal/testutil/stderr_capture.h"

namespace mu {
namespace {

using testutil::DebugOn;
using testutil::IsStamp;
using testutil::kStampSize;
using testutil::StderrCapture;

// The time zone is part of the environment, so each case sets it and the
// fixture restores the original one.
class LogLineTest : public testing::Test {
 protected:
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) {
      old_tz_ = tz;
    }
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // localtime_r need not look at TZ again by itself, so each change of the variable is followed
    // by tzset.
    tzset();
  }
  static void SetTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string; TearDown
  // unsets it in the first case.
  std::optional<std::string> old_tz_;
};

TEST_F(LogLineTest, Layout) {
  struct Case {
    const char* tz;
    long long unix_seconds;
    std::string msg;
    std::string want;
  };
  // A POSIX zone gives what must be added to local time to reach UTC, so "CET-1" is an hour ahead
  // and "EST5" five hours behind: 946684799 is 23:59:59 in UTC and 18:59:59 there.
  const Case kCases[] = {
      {"UTC", 1709456707, "**DHRatchet", "2024/03/03 09:05:07 **DHRatchet\n"},
      {"UTC", 1709456707, "already ended\n", "2024/03/03 09:05:07 already ended\n"},
      {"UTC", 1709456707, "", "2024/03/03 09:05:07 \n"},
      {"UTC", 1709456707, "\n", "2024/03/03 09:05:07 \n"},
      {"UTC", 1709456707, "two\n\n", "2024/03/03 09:05:07 two\n\n"},
      {"UTC", 1709456707, "7 =============================\nState{RK: <secret>}",
       "2024/03/03 09:05:07 7 =============================\nState{RK: <secret>}\n"},
      // Local time, not UTC: one hour east crosses midnight into March.
      {"CET-1", 1709249400, "east", "2024/03/01 00:30:00 east\n"},
      {"EST5", 946684799, "west", "1999/12/31 18:59:59 west\n"},
      {"UTC", 0, "epoch", "1970/01/01 00:00:00 epoch\n"},
  };
  for (const Case& c : kCases) {
    // Quoted so that trailing newlines, which several rows differ in, can be seen in the trace.
    SCOPED_TRACE(std::string(c.tz) + " " + Quote(c.msg));
    SetTZ(c.tz);
    EXPECT_EQ(FormatLogLine(c.unix_seconds, c.msg), c.want);
  }
}

TEST(DlogfTest, OffWritesNothing) {
  DebugOn off(false);
  StderrCapture cap;
  Dlogf("**DHRatchet");
  Dlogf("%d =============================\n%s", 7, "state");
  // A message far longer than the others, to cover the disabled path for large arguments too.
  Dlogf("%s\n", std::string(1000, 'x').c_str());
  EXPECT_EQ(cap.Finish(), "");
}

TEST(DlogfTest, OnWritesOneStampedLine) {
  DebugOn on(true);
  struct Case {
    std::string out;   // what one call wrote
    std::string want;  // the message after the stamp
  };
  std::vector<Case> cases;
  // Captures one call at a time and only records the result; the checks follow in the loop below,
  // when no capture is in scope.
  auto run = [&cases](const std::string& want, auto call) {
    StderrCapture cap;
    call();
    cases.push_back({cap.Finish(), want});
  };
  run("**DHRatchet\n", [] { Dlogf("**DHRatchet"); });
  run("ends with newline\n", [] { Dlogf("ends with newline\n"); });
  run("7 =============================\nstate\n",
      [] { Dlogf("%d =============================\n%s", 7, "state"); });
  run("key 00ff\n", [] { Dlogf("key %s", Hex(std::vector<uint8_t>{0x00, 0xff}).c_str()); });
  const std::string long_msg(1000, 'y');  // longer than any fixed buffer
  run(long_msg + "\n", [&long_msg] { Dlogf("%s", long_msg.c_str()); });
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.want));
    // The stamp is tested first, because the substr below takes a fixed number of characters off
    // the front.
    ASSERT_TRUE(IsStamp(c.out)) << Quote(c.out);
    EXPECT_EQ(c.out.substr(kStampSize), c.want);
  }
}

TEST(LogTest, LoglnJoinsValuesWithSpaces) {
  StderrCapture cap;
  Logln({"Listening on", "127.0.0.1:9000"});
  Logf("connection from %s", "127.0.0.1:41234");
  const std::string out = cap.Finish();
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // second holds everything after the first newline, so a stray third line would fail its
  // comparison.
  const std::string first = out.substr(0, nl + 1), second = out.substr(nl + 1);
  ASSERT_TRUE(IsStamp(first)) << Quote(out);
  ASSERT_TRUE(IsStamp(second)) << Quote(out);
  EXPECT_EQ(first.substr(kStampSize), "Listening on 127.0.0.1:9000\n");
  EXPECT_EQ(second.substr(kStampSize), "connection from 127.0.0.1:41234\n");
}

// Each thread writes its lines through another of the log's writers; every
// line must come out whole, stamped once, and exactly once.
TEST(LogTest, ConcurrentLinesComeOutWhole) {
  DebugOn on(true);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  // Long enough that a line broken up by another thread would show in the comparison with payload.
  const std::string payload(300, 'p');
  StderrCapture cap;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kLines; i++) {
          // The two numbers identify the line, so that a lost or repeated one can be found
          // afterwards.
          const std::string msg = Sprintf("thread %d line %d %s", t, i, payload.c_str());
          // Threads 0 and 3 use Logf, 1 uses Dlogf and 2 uses Logln, so the three compete for the
          // same lock.
          switch (t % 3) {
            case 0:
              Logf("%s", msg.c_str());
              break;
            case 1:
              Dlogf("%s", msg.c_str());
              break;
            default:
              Logln({msg});
              break;
          }
        }
      });
    }
    // All threads must be done before the capture is finished, or their last lines would be
    // missing from it.
    for (std::thread& th : threads) {
      th.join();
    }
  }
  const std::string out = cap.Finish();
  std::set<std::pair<int, int>> seen;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated last line";
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    ASSERT_TRUE(IsStamp(line)) << line;
    int t = -1, i = -1, used = 0;
    // "%n" stores how many characters were read so far and does not count as a conversion, so
    // success is 2. The blank before it skips the space, which leaves used at the start of the
    // payload.
    ASSERT_EQ(sscanf(line.c_str() + kStampSize, "thread %d line %d %n", &t, &i, &used), 2) << line;
    EXPECT_EQ(line.substr(kStampSize + static_cast<size_t>(used)), payload) << line;
    // insert reports false in second when the pair is already there, which means that the line was
    // written twice.
    EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << line;
  }
  // With repeats ruled out above, 4 * 500 = 2000 distinct pairs show that no line was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(StopTest, DieWritesMessageAndExitsWithOne) {
  // The pattern is anchored at both ends, so a stamp or any other extra output would fail it.
  EXPECT_EXIT(Die("expected one positional argument but got %d", 3), testing::ExitedWithCode(1),
              "^expected one positional argument but got 3\n$");
  EXPECT_EXIT(Die("error loading secret key from %s: %s", "secret.key", "boom"),
              testing::ExitedWithCode(1), "^error loading secret key from secret.key: boom\n$");
  EXPECT_EXIT(Die("already ended\n"), testing::ExitedWithCode(1), "^already ended\n$");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  EXPECT_EXIT(Die(""), testing::ExitedWithCode(1), "^\n$");
#pragma GCC diagnostic pop
}

TEST(StopTest, PanicfExitsWithTwo) {
  // The parentheses are escaped because the expected text is a regular expression.
  EXPECT_EXIT(Panicf("ECDH() failed: %s", "low-order point"), testing::ExitedWithCode(2),
              "^panic: ECDH\\(\\) failed: low-order point\n$");
}

// The hook writes first, once: a panic inside it stops without it.
TEST(StopTest, PanicHookRunsOnceBeforeThePanicsText) {
  // Static, so that the hook can use them without a capture: only a lambda that captures nothing
  // converts to the plain function pointer SetPanicHook takes. Each child counts for itself, so
  // runs is 0 when either one starts.
  static int runs = 0;
  static const char kShown[] = "alice: hi\n";
  auto hook = [](void* arg) {
    runs++;
    (void)!write(STDERR_FILENO, arg, sizeof kShown - 1);
    // The hook is already taken off at this point, so this call does not enter it again. It ends
    // the process, which is why the outer panic's own text is absent from the expected output.
    Panicf("inside the hook: %d", runs);
  };
  auto run = [&] {
    SetPanicHook(hook, const_cast<char*>(kShown));
    Panicf("ECDH() failed: %s", "low-order point");
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(2), "^alice: hi\npanic: inside the hook: 1\n$");
  // A hook cleared for its own argument no longer runs; one set for
  // another argument stays.
  auto cleared = [&] {
    SetPanicHook(hook, const_cast<char*>(kShown));
    ClearPanicHook(nullptr);
    ClearPanicHook(const_cast<char*>(kShown));
    Panicf("no hook");
  };
  EXPECT_EXIT(cleared(), testing::ExitedWithCode(2), "^panic: no hook\n$");
}

TEST(StopTest, PanicfEndsTheProcessWhileAnotherThreadLogs) {
  auto run = [] {
    std::atomic<bool> started{false};
    std::thread busy([&started] {
      for (;;) {
        Logf("busy");
        started = true;
      }
    });
    // Waits for at least one finished log call, so that the panic really meets a log in use.
    while (!started) {
    }
    // The busy thread is never joined. Panicf does not return, so the destructor of a joinable
    // std::thread, which would call std::terminate, is not reached.
    Panicf("curve.GenerateKey failed: %s", "no entropy");
  };
  // The other thread may write before and after, but the panic line is whole.
  EXPECT_EXIT(run(), testing::ExitedWithCode(2),
              "(^|\n)panic: curve.GenerateKey failed: no entropy\n");
}

TEST(StopTest, FatalfWritesOneStampedLineAndExitsWithOne) {
  // The time is not known in advance, so only the shape of the stamp is matched.
  EXPECT_EXIT(Fatalf("listen failed: %s", "address already in use"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "listen failed: address already in use\n$");
}

// A parent may start the program with SIGABRT ignored and SIGSYS and
// SIGABRT blocked, which the program inherits: SetUpProcess undoes that.
// The child's exit status names the first check that did not hold.
TEST(SetUpProcessTest, UndoesWhatTheParentDidToTheSignalsOfAFailure) {
  // Run in a child, since the changed signal settings would otherwise stay with the test process.
  auto run = [] {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGSYS);
    sigaddset(&held, SIGABRT);
    if (signal(SIGABRT, SIG_IGN) == SIG_ERR || sigprocmask(SIG_BLOCK, &held, nullptr) != 0) {
      // Status 10 means that the starting state could not be arranged, 11 that the result could
      // not be read, 12 that SIGABRT lacks its default action, and 13 that one of the signals is
      // still blocked.
      _exit(10);
    }
    SetUpProcess();
    struct sigaction abrt;
    sigset_t now;
    // With a null new action or set both calls change nothing and only report the current state.
    if (sigaction(SIGABRT, nullptr, &abrt) != 0 || sigprocmask(SIG_BLOCK, nullptr, &now) != 0) {
      _exit(11);
    }
    if (abrt.sa_handler != SIG_DFL) {
      _exit(12);
    }
    if (sigismember(&now, SIGSYS) || sigismember(&now, SIGABRT)) {
      _exit(13);
    }
    _exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The input with control bytes is built with an explicit length, because it starts with a zero
  // byte that would end a C string at once.
  const Case kCases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\n", R"("line\n")"},
      {"a\tb\rc", R"("a\tb\rc")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"ab\xc3", R"("ab\xc3")"},                      // cut sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xc2\x80", R"("\u0080")"},                    // C1 control
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x99\x82",
       "\"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x99\x82\""},
  };
  for (const Case& c : kCases) {
    // Shown as hex, since some inputs are not valid UTF-8.
    SCOPED_TRACE(Hex(std::vector<uint8_t>(c.in.begin(), c.in.end())));
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(HexTest, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(Hex(std::vector<uint8_t>{}), "");
  // 0x0f and 0xf0 together catch a dropped leading zero and swapped digits.
  EXPECT_EQ(Hex(std::vector<uint8_t>{0x00, 0x0f, 0xf0, 0xab, 0xff}), "000ff0abff");
}

TEST(LowerFirstTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", ""},
      {"Name or service not known", "name or service not known"},
      {"already lower", "already lower"},
      {"ABC", "aBC"},
      {"1 Thing", "1 Thing"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // only ASCII capitals change
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(LowerFirst(c.in), c.want);
  }
}

TEST(SysErrorTest, LowercaseDescriptionOrNumber) {
  // The library's description starts with a capital; no description exists for -1, so the number
  // itself is shown.
  EXPECT_EQ(SysError(ENOENT), "no such file or directory");
  EXPECT_EQ(SysError(-1), "errno -1");
}

TEST(SysErrTest, ContextThenTheSystemsReason) {
  const Error err = SysErr("open keys/secret.key", ENOENT);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "open keys/secret.key: no such file or directory");
}

TEST(SprintfTest, ShortAndLong) {
  EXPECT_EQ(Sprintf("%d-%s", 42, "x"), "42-x");
  // The result has 5002 characters and must come back whole.
  const std::string long_text(5000, 'z');
  EXPECT_EQ(Sprintf("<%s>", long_text.c_str()), "<" + long_text + ">");
}

}  // namespace
}  // namespace mu
