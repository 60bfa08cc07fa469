#include "internal/chat/chan.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace chat {
namespace {

struct Signal {};

TEST(ChanTest, SenderBlocksUntilTaken) {
  Mux mux;
  Chan<int> c(mux);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    c.Send(7);
    returned = true;
  });
  // However long the receiver waits, the send cannot complete on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(Select::Wait(mux, {{&c, true}}), 0u);
  EXPECT_EQ(c.Received(), 7);
  sender.join();
  EXPECT_TRUE(returned.load());
}

TEST(ChanTest, DisabledCaseIsNotTaken) {
  Mux mux;
  Chan<int> off(mux);
  Chan<Signal> on(mux);
  std::atomic<bool> off_returned{false};
  std::thread a([&] {
    off.Send(1);
    off_returned = true;
  });
  std::thread b([&] { on.Send(Signal{}); });
  EXPECT_EQ(Select::Wait(mux, {{&off, false}, {&on, true}}), 1u);
  b.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(off_returned.load());
  EXPECT_EQ(Select::Wait(mux, {{&off, true}, {&on, true}}), 0u);
  EXPECT_EQ(off.Received(), 1);
  a.join();
}

// Many hand-overs in a row: a sender that comes back for the slot while the
// receiver is still finishing the previous take must neither lose its wake-up
// nor get ahead of the receiver.
TEST(ChanTest, ItemsOfOneSenderArriveInOrder) {
  Mux mux;
  Chan<std::string> c(mux);
  std::thread sender([&] {
    for (int i = 0; i < 20000; i++) {
      c.Send(std::to_string(i));
    }
  });
  for (int i = 0; i < 20000; i++) {
    ASSERT_EQ(Select::Wait(mux, {{&c, true}}), 0u);
    ASSERT_EQ(c.Received(), std::to_string(i));
  }
  sender.join();
}

TEST(ChanTest, TwoSendersOnOneChannelAreBothTaken) {
  Mux mux;
  Chan<int> c(mux);
  std::thread a([&] { c.Send(1); });
  std::thread b([&] { c.Send(2); });
  int sum = 0;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(Select::Wait(mux, {{&c, true}}), 0u);
    sum += c.Received();
  }
  a.join();
  b.join();
  EXPECT_EQ(sum, 3);
}

// A sender that waited for the slot while another's item was in it must
// still wait for its own item to be taken, however the take and its claim of
// the slot interleave.
TEST(ChanTest, QueuedSenderStillWaitsForItsOwnTake) {
  for (int round = 0; round < 500; round++) {
    Mux mux;
    Chan<int> c(mux);
    std::atomic<int> returned{0};
    auto send = [&](int v) {
      c.Send(v);
      returned++;
    };
    std::thread a(send, 1), b(send, 2);
    ASSERT_EQ(Select::Wait(mux, {{&c, true}}), 0u);
    (void)c.Received();
    // One item is taken, so at most one sender may have returned; give the
    // other one the chance to return early, which it must not.
    while (!c.HasSender() && returned.load() < 2) {
      std::this_thread::yield();
    }
    ASSERT_LE(returned.load(), 1) << "round " << round;
    ASSERT_EQ(Select::Wait(mux, {{&c, true}}), 0u);
    (void)c.Received();
    a.join();
    b.join();
    ASSERT_EQ(returned.load(), 2);
  }
}

// With all three cases ready before every choice, each must be taken about
// a third of the time. The chi-square statistic with 2 degrees of freedom
// exceeds 27.6 with probability 1e-6 for a fair choice, while a fixed
// preference drives it into the thousands.
TEST(ChanTest, ReadyCasesAreChosenUniformly) {
  Mux mux;
  Chan<int> c0(mux), c1(mux), c2(mux);
  Chan<int>* chans[] = {&c0, &c1, &c2};
  constexpr int kRounds = 6000;
  std::vector<std::thread> senders;
  for (Chan<int>* c : chans) {
    senders.emplace_back([c] {
      for (int i = 0; i < kRounds; i++) {
        c->Send(i);
      }
    });
  }
  int counts[3] = {0, 0, 0};
  for (int round = 0; round < kRounds; round++) {
    while (!c0.HasSender() || !c1.HasSender() || !c2.HasSender()) {
      std::this_thread::yield();
    }
    size_t got = Select::Wait(mux, {{&c0, true}, {&c1, true}, {&c2, true}});
    (void)chans[got]->Received();
    counts[got]++;
  }
  for (int rest = 2 * kRounds; rest > 0; rest--) {
    size_t got = Select::Wait(mux, {{&c0, true}, {&c1, true}, {&c2, true}});
    (void)chans[got]->Received();
  }
  for (std::thread& t : senders) {
    t.join();
  }
  double chi2 = 0;
  for (int n : counts) {
    double d = n - kRounds / 3.0;
    chi2 += d * d / (kRounds / 3.0);
  }
  EXPECT_LT(chi2, 27.6) << counts[0] << " " << counts[1] << " " << counts[2];
}

}  // namespace
}  // namespace chat
