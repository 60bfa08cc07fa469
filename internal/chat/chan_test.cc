#include "internal/chat/chan.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/chat/task.h"

namespace chat {
namespace {

struct Signal {};

TEST(ChanTest, SenderBlocksUntilTaken) {
  Executor ex;
  Mux mux(ex);
  Chan<int> c(mux);
  bool returned = false;
  auto sender = [&]() -> Task {
    co_await c.Send(7);
    returned = true;
  };
  ex.Spawn(sender());
  // However long the others run, the send cannot complete on its own.
  ex.Run();
  EXPECT_FALSE(returned);
  size_t got = 99;
  int item = 0;
  auto receiver = [&]() -> Task {
    Select next(mux, {{&c, true}});
    got = co_await next;
    item = c.Received();
  };
  ex.Spawn(receiver());
  ex.Run();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(item, 7);
  EXPECT_TRUE(returned);
}

TEST(ChanTest, DisabledCaseIsNotTaken) {
  Executor ex;
  Mux mux(ex);
  Chan<int> off(mux);
  Chan<Signal> on(mux);
  bool off_returned = false;
  std::vector<size_t> got;
  auto receiver = [&]() -> Task {
    Select first(mux, {{&off, false}, {&on, true}});
    got.push_back(co_await first);
    Select second(mux, {{&off, true}, {&on, true}});
    got.push_back(co_await second);
    EXPECT_EQ(off.Received(), 1);
  };
  auto send_off = [&]() -> Task {
    co_await off.Send(1);
    off_returned = true;
  };
  auto send_on = [&]() -> Task { co_await on.Send(Signal{}); };
  // The receiver waits first; a sender on the disabled case does not wake it.
  ex.Spawn(receiver());
  ex.Spawn(send_off());
  ex.Run();
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(off_returned);
  ex.Spawn(send_on());
  ex.Run();
  EXPECT_EQ(got, (std::vector<size_t>{1, 0}));
  EXPECT_TRUE(off_returned);
}

// Many hand-overs in a row: each item is taken once, in the order sent, and
// the sender never gets ahead of the receiver.
TEST(ChanTest, ItemsOfOneSenderArriveInOrder) {
  constexpr int kItems = 20000;
  Executor ex;
  Mux mux(ex);
  Chan<std::string> c(mux);
  int sent = 0, max_ahead = 0;
  std::vector<std::string> received;
  auto sender = [&]() -> Task {
    for (int i = 0; i < kItems; i++) {
      sent++;
      max_ahead = std::max(max_ahead, sent - static_cast<int>(received.size()));
      co_await c.Send(std::to_string(i));
    }
  };
  auto receiver = [&]() -> Task {
    for (int i = 0; i < kItems; i++) {
      Select next(mux, {{&c, true}});
      EXPECT_EQ(co_await next, 0u);
      received.push_back(c.Received());
    }
  };
  ex.Spawn(sender());
  ex.Spawn(receiver());
  ex.Run();
  ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; i++) {
    ASSERT_EQ(received[i], std::to_string(i));
  }
  EXPECT_EQ(max_ahead, 1);
}

TEST(ChanTest, TwoSendersOnOneChannelAreBothTaken) {
  Executor ex;
  Mux mux(ex);
  Chan<int> c(mux);
  auto send = [&](int v) -> Task { co_await c.Send(v); };
  int sum = 0;
  auto receiver = [&]() -> Task {
    for (int i = 0; i < 2; i++) {
      Select next(mux, {{&c, true}});
      EXPECT_EQ(co_await next, 0u);
      sum += c.Received();
    }
  };
  ex.Spawn(send(1));
  ex.Spawn(send(2));
  ex.Spawn(receiver());
  ex.Run();
  EXPECT_EQ(sum, 3);
}

// A sender that waited behind another's item must still wait for its own
// item to be taken.
TEST(ChanTest, QueuedSenderStillWaitsForItsOwnTake) {
  Executor ex;
  Mux mux(ex);
  Chan<int> c(mux);
  int returned = 0;
  auto send = [&](int v) -> Task {
    co_await c.Send(v);
    returned++;
  };
  std::vector<int> taken;
  auto receiver = [&]() -> Task {
    Select first(mux, {{&c, true}});
    EXPECT_EQ(co_await first, 0u);
    taken.push_back(c.Received());
    // Give the other sender every chance to return early, which it must not.
    for (int i = 0; i < 10; i++) {
      co_await ex.Yield();
    }
    EXPECT_EQ(returned, 1);
    EXPECT_TRUE(c.HasSender());
    Select second(mux, {{&c, true}});
    EXPECT_EQ(co_await second, 0u);
    taken.push_back(c.Received());
  };
  ex.Spawn(send(1));
  ex.Spawn(send(2));
  ex.Spawn(receiver());
  ex.Run();
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
}

// With all three cases ready before every choice, each must be taken about
// a third of the time. The chi-square statistic with 2 degrees of freedom
// exceeds 27.6 with probability 1e-6 for a fair choice, while a fixed
// preference drives it into the thousands.
TEST(ChanTest, ReadyCasesAreChosenUniformly) {
  constexpr int kRounds = 6000;
  Executor ex;
  Mux mux(ex);
  Chan<int> c0(mux), c1(mux), c2(mux);
  Chan<int>* chans[] = {&c0, &c1, &c2};
  auto sender = [&](Chan<int>* c) -> Task {
    for (int i = 0; i < kRounds; i++) {
      co_await c->Send(i);
    }
  };
  int counts[3] = {0, 0, 0};
  auto receiver = [&]() -> Task {
    for (int round = 0; round < kRounds; round++) {
      while (!c0.HasSender() || !c1.HasSender() || !c2.HasSender()) {
        co_await ex.Yield();
      }
      Select next(mux, {{&c0, true}, {&c1, true}, {&c2, true}});
      const size_t got = co_await next;
      (void)chans[got]->Received();
      counts[got]++;
    }
    for (int rest = 2 * kRounds; rest > 0; rest--) {
      Select next(mux, {{&c0, true}, {&c1, true}, {&c2, true}});
      const size_t got = co_await next;
      (void)chans[got]->Received();
    }
  };
  for (Chan<int>* c : chans) {
    ex.Spawn(sender(c));
  }
  ex.Spawn(receiver());
  ex.Run();
  double chi2 = 0;
  for (int n : counts) {
    double d = n - kRounds / 3.0;
    chi2 += d * d / (kRounds / 3.0);
  }
  EXPECT_LT(chi2, 27.6) << counts[0] << " " << counts[1] << " " << counts[2];
}

}  // namespace
}  // namespace chat
