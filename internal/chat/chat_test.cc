// Whole conversations in process: a Conversation runs on a thread of its own over
// one end of a socketpair and two pipes, and the test plays the peer on the
// other end, types into the input pipe and reads the output pipe.
#include "internal/chat/chat.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kelv/crypto.h"
#include "internal/kelv/crypto_testing.h"
#include "internal/kelv/pdu.h"
#include "internal/kelv/state.h"
#include "internal/mu/process.h"
#include "internal/testutil/fakes.h"
#include "internal/testutil/hex.h"
#include "internal/testutil/keys.h"

namespace chat {
namespace {

using testutil::FromHex;

// kWaitMs bounds every wait of the test for the conversation, so that a
// fault fails the test instead of hanging it.
constexpr int kWaitMs = 10000;

kelv::State newBob() {
  auto [priv, err] = kelv::PrivateKey::FromBytes(FromHex(testutil::kBobPriv));
  auto [pub, perr] = kelv::PublicKey::FromBytes(FromHex(testutil::kBobPub));
  EXPECT_TRUE(err.ok() && perr.ok());
  return kelv::NewBob(kelv::Secret(FromHex(testutil::kSecret)), std::move(priv), pub);
}

kelv::State newAlice(const char* secret_hex) {
  auto [pub, err] = kelv::PublicKey::FromBytes(FromHex(testutil::kBobPub));
  EXPECT_TRUE(err.ok());
  return kelv::NewAlice(kelv::Secret(FromHex(secret_hex)), pub);
}

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Wire is the two ends of the conversation's descriptors: bob's are handed
// to Converse, the test keeps the others.
struct Wire {
  Wire() {
    int sv[2], in[2], out[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    // A peer that stops answering fails the test's read instead of hanging it.
    const timeval tv = {kWaitMs / 1000, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bob_conn = std::make_unique<tcp::Conn>(sv[0]);
    peer_conn = std::make_unique<tcp::Conn>(sv[1]);
    in_r = in[0], in_w = in[1], out_r = out[0], out_w = out[1];
  }
  ~Wire() {
    for (int fd : {in_r, in_w, out_r, out_w}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  void closeFd(int& fd) {
    close(fd);
    fd = -1;
  }

  std::unique_ptr<tcp::Conn> bob_conn, peer_conn;
  int in_r = -1, in_w = -1, out_r = -1, out_w = -1;
};

// Peer is alice: her ratchet state and her reader of the connection.
class Peer {
 public:
  Peer(tcp::Conn& conn, const char* secret_hex = testutil::kSecret)
      : conn_(conn), st_(newAlice(secret_hex)), reader_(conn) {}

  void say(const std::string& s) { sayTo(conn_, s); }

  // sayTo writes the PDU of s to out instead of the connection.
  void sayTo(mu::ByteSink& out, const std::string& s) {
    auto [header, body] =
        st_.RatchetEncrypt(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    ASSERT_TRUE(kelv::SendPDU(out, header, body).ok());
  }

  // hear returns the next line bob sent, or nullopt when bob's sending side
  // ended.
  std::optional<std::string> hear() {
    auto [pdu, err] = reader_.Next();
    EXPECT_TRUE(err.ok()) << err.text();
    if (!err.ok() || !pdu) {
      return std::nullopt;
    }
    auto [plaintext, derr] = st_.RatchetDecrypt(pdu->Header, std::move(pdu->Body));
    EXPECT_TRUE(derr.ok()) << derr.text();
    return text(plaintext);
  }

  // hearAll reads until bob's sending side ends or is cut, and returns how
  // many whole lines came.
  size_t hearAll() {
    size_t n = 0;
    for (;;) {
      auto [pdu, err] = reader_.Next();
      if (!err.ok() || !pdu) {
        return n;
      }
      auto [plaintext, derr] = st_.RatchetDecrypt(pdu->Header, std::move(pdu->Body));
      EXPECT_TRUE(derr.ok()) << derr.text();
      n++;
    }
  }

 private:
  tcp::Conn& conn_;
  kelv::State st_;
  kelv::PDUReader reader_;
};

void writeAll(int fd, const std::string& s) { ASSERT_TRUE(mu::WriteAll(fd, s)); }

// readOutput reads n bytes of bob's output, or what came within kWaitMs.
std::string readOutput(int fd, size_t n) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    char buf[65536];
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) {
      break;
    }
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// BobRun is bob's side: Run and Hangup on a thread of their own.
class BobRun {
 public:
  explicit BobRun(Wire& w, Linger linger = {}) {
    talk_ = std::make_unique<Conversation>(newBob(), *w.bob_conn, w.in_r, w.out_w, "alice", linger);
    thread_ = std::thread([this] {
      End end = talk_->Run();
      conversed_ = true;
      talk_->WriteOut(end);
      talk_->Hangup(end);
      end_ = std::move(end);
      hung_up_ = true;
    });
  }
  ~BobRun() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  End finish() {
    thread_.join();
    return std::move(end_);
  }
  bool conversed() const { return conversed_; }
  bool hungUp() const { return hung_up_; }

 private:
  std::unique_ptr<Conversation> talk_;
  std::thread thread_;
  End end_;
  std::atomic<bool> conversed_ = false, hung_up_ = false;
};

const char* whyName(Why why) {
  switch (why) {
    case Why::kInputEnded:
      return "input ended";
    case Why::kInputFailed:
      return "input failed";
    case Why::kPeerEnded:
      return "peer ended";
    case Why::kReceiveFailed:
      return "receive failed";
    case Why::kDecryptFailed:
      return "decrypt failed";
    case Why::kRatchetFailed:
      return "ratchet failed";
    case Why::kSendFailed:
      return "send failed";
    case Why::kOutputFailed:
      return "output failed";
  }
  return "?";
}

// A step of a scripted conversation.
enum class Op {
  kType,         // write text to bob's input
  kCloseInput,   // end bob's input
  kSay,          // alice sends text
  kSayForged,    // alice sends text under another secret
  kSendRaw,      // alice sends text as raw bytes
  kClosePeer,    // alice ends her sending side
  kCloseOutput,  // nobody reads bob's output any more
  kShown,        // bob's output shows "alice: text"
  kHeard,        // alice receives text
  kHeardEnd,     // alice sees the end of bob's sending side
};

struct Step {
  Op op;
  std::string text;
};

struct ConversationCase {
  const char* name;
  std::vector<Step> steps;
  Why why;
  std::string err;  // the error's text; a trailing '*' matches any rest
  bool unanswered = false;
  size_t unsent = 0;  // typed lines never sent
};

void PrintTo(const ConversationCase& c, std::ostream* os) { *os << c.name; }

class ConversationTest : public testing::TestWithParam<ConversationCase> {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_P(ConversationTest, Script) {
  const ConversationCase& c = GetParam();
  Wire w;
  Peer alice(*w.peer_conn);
  Peer forger(*w.peer_conn, testutil::kShared);
  BobRun bob(w);
  for (const Step& s : c.steps) {
    SCOPED_TRACE(s.text);
    switch (s.op) {
      case Op::kType:
        writeAll(w.in_w, s.text);
        break;
      case Op::kCloseInput:
        w.closeFd(w.in_w);
        break;
      case Op::kSay:
        alice.say(s.text);
        break;
      case Op::kSayForged:
        forger.say(s.text);
        break;
      case Op::kSendRaw:
        writeAll(w.peer_conn->fd(), s.text);
        break;
      case Op::kClosePeer:
        shutdown(w.peer_conn->fd(), SHUT_WR);
        break;
      case Op::kCloseOutput:
        w.closeFd(w.out_r);
        break;
      case Op::kShown: {
        const std::string want = "alice: " + s.text + "\n";
        EXPECT_EQ(readOutput(w.out_r, want.size()), want);
        break;
      }
      case Op::kHeard:
        EXPECT_EQ(alice.hear(), s.text);
        break;
      case Op::kHeardEnd:
        EXPECT_EQ(alice.hear(), std::nullopt);
        break;
    }
  }
  shutdown(w.peer_conn->fd(), SHUT_WR);
  const End end = bob.finish();
  EXPECT_STREQ(whyName(end.why), whyName(c.why));
  if (!c.err.empty() && c.err.back() == '*') {
    EXPECT_EQ(end.err.text().substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1));
  } else {
    EXPECT_EQ(end.err.text(), c.err);
  }
  EXPECT_EQ(end.unanswered, c.unanswered);
  EXPECT_EQ(end.unsent, c.unsent);
}

INSTANTIATE_TEST_SUITE_P(
    Converse, ConversationTest,
    testing::Values(
        ConversationCase{"LinesWaitForThePeersFirstMessage",
                         {{Op::kType, "one\ntwo\r\n"},
                          {Op::kSay, "hi"},
                          {Op::kShown, "hi"},
                          {Op::kHeard, "one"},
                          {Op::kHeard, "two"},
                          {Op::kCloseInput, ""},
                          {Op::kHeardEnd, ""}},
                         Why::kInputEnded,
                         ""},
        ConversationCase{"AlternatingTurns",
                         {{Op::kSay, "a1"},
                          {Op::kShown, "a1"},
                          {Op::kType, "b1\n"},
                          {Op::kHeard, "b1"},
                          {Op::kSay, "a2"},
                          {Op::kSay, "a3"},
                          {Op::kShown, "a2"},
                          {Op::kShown, "a3"},
                          {Op::kType, "b2\n\nb3"},
                          {Op::kHeard, "b2"},
                          {Op::kHeard, ""},
                          {Op::kSay, "a4"},
                          {Op::kShown, "a4"},
                          {Op::kClosePeer, ""}},
                         Why::kPeerEnded,
                         ""},
        ConversationCase{"InputEndsFirstAfterALastLineWithoutNewline",
                         {{Op::kSay, "hi"},
                          {Op::kShown, "hi"},
                          {Op::kType, "last"},
                          {Op::kCloseInput, ""},
                          {Op::kHeard, "last"},
                          {Op::kHeardEnd, ""}},
                         Why::kInputEnded,
                         ""},
        ConversationCase{
            "PeerEndsFirstWhileLinesWait",
            {{Op::kType, "never sent\nnor this\n"}, {Op::kClosePeer, ""}, {Op::kHeardEnd, ""}},
            Why::kPeerEnded,
            "",
            false,
            2},
        ConversationCase{"TooLongLineAfterEarlierLines",
                         {{Op::kSay, "hi"},
                          {Op::kType, "fine\n" + std::string(65536, 'x') + "\n"},
                          {Op::kHeard, "fine"},
                          {Op::kHeardEnd, ""}},
                         Why::kInputFailed,
                         "token too long"},
        ConversationCase{"DecryptionFailure",
                         {{Op::kSayForged, "forged"}},
                         Why::kDecryptFailed,
                         "cipher: message authentication failed"},
        // The input's last line and its end are there before the forged
        // message: the failure is what ends the conversation.
        ConversationCase{"DecryptionFailureBeforeTheInputsLastLine",
                         {{Op::kType, "last\n"}, {Op::kCloseInput, ""}, {Op::kSayForged, "forged"}},
                         Why::kDecryptFailed,
                         "cipher: message authentication failed",
                         false,
                         1},
        ConversationCase{"MalformedPDU",
                         {{Op::kSendRaw, std::string("\xf8\x02\0\0\0\0\0\0\0", 9)}},
                         Why::kReceiveFailed,
                         "invalid message length"},
        ConversationCase{"FailedOutput",
                         {{Op::kCloseOutput, ""}, {Op::kSay, "hi"}},
                         Why::kOutputFailed,
                         "write /dev/fd/*"}),
    [](const testing::TestParamInfo<ConversationCase>& p) { return p.param.name; });

class ConverseTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

// A connection that takes a few bytes at a time, both ways: every PDU still
// leaves and arrives whole.
TEST_F(ConverseTest, TinySendBufferPassesLongMessagesWhole) {
  Wire w;
  const int tiny = 1;
  setsockopt(w.bob_conn->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  setsockopt(w.peer_conn->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  Peer alice(*w.peer_conn);
  BobRun bob(w);
  const std::string from_bob(60000, 'b'), from_alice(60000, 'a');
  std::thread talker([&] { alice.say(from_alice); });
  EXPECT_EQ(readOutput(w.out_r, from_alice.size() + 8), "alice: " + from_alice + "\n");
  talker.join();
  writeAll(w.in_w, from_bob + "\n" + from_bob + "\n");
  EXPECT_EQ(alice.hear(), from_bob);
  EXPECT_EQ(alice.hear(), from_bob);
  w.closeFd(w.in_w);
  // Two lines and the end of the input: nothing more may be heard.
  EXPECT_EQ(alice.hear(), std::nullopt);
  shutdown(w.peer_conn->fd(), SHUT_WR);
  EXPECT_EQ(bob.finish().why, Why::kInputEnded);
}

// What the crypto contexts keep of a message's keys is wiped before bob
// waits for what comes next, not only once the conversation ends.
TEST_F(ConverseTest, UsedKeysAreWipedBeforeBobWaits) {
  Wire w;
  Peer alice(*w.peer_conn);
  BobRun bob(w);
  for (const std::string text : {"one", "two"}) {
    SCOPED_TRACE(text);
    const uint64_t wipes = kelv::KeyWipesForTesting();
    alice.say(text);
    ASSERT_EQ(readOutput(w.out_r, text.size() + 8), "alice: " + text + "\n");
    // Bob has nothing more to do: the wipe comes before his wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (kelv::KeyWipesForTesting() == wipes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(kelv::KeyWipesForTesting(), wipes);
  }
  w.closeFd(w.in_w);
  EXPECT_EQ(alice.hear(), std::nullopt);
  shutdown(w.peer_conn->fd(), SHUT_WR);
  EXPECT_EQ(bob.finish().why, Why::kInputEnded);
}

// An output whose open file does not wait and is full answers "try again":
// the conversation waits until it takes more and writes every message whole.
TEST_F(ConverseTest, NonBlockingOutputThatSaysTryAgainIsWaitedOn) {
  Wire w;
  ASSERT_EQ(fcntl(w.out_w, F_SETFL, fcntl(w.out_w, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_GT(fcntl(w.out_w, F_SETPIPE_SZ, 4096), 0);
  Peer alice(*w.peer_conn);
  BobRun bob(w);
  std::string want;
  for (char c : {'x', 'y', 'z'}) {
    const std::string msg(40000, c);
    alice.say(msg);
    want += "alice: " + msg + "\n";
  }
  // Nobody reads for a while: the pipe fills and the writes answer EAGAIN.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readOutput(w.out_r, want.size()), want);
  writeAll(w.in_w, "still here\n");
  EXPECT_EQ(alice.hear(), "still here");
  shutdown(w.peer_conn->fd(), SHUT_WR);
  const End end = bob.finish();
  EXPECT_EQ(end.why, Why::kPeerEnded) << end.err.text();
  EXPECT_EQ(fcntl(w.out_w, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
}

// Other readers of the input pipe take the bytes that poll announced: the
// conversation must not sit in a read while the peer's messages wait.
TEST_F(ConverseTest, InputThatAnotherReaderDrainsDoesNotStallThePeer) {
  Wire w;
  Peer alice(*w.peer_conn);
  BobRun bob(w);
  std::atomic<bool> stop = false;
  std::vector<std::thread> thieves;
  for (int i = 0; i < 3; i++) {
    thieves.emplace_back([&] {
      char b[1];
      while (!stop) {
        pollfd p = {w.in_r, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && read(w.in_r, b, 1) < 0) {
          return;
        }
      }
    });
  }
  const int in_flags = fcntl(w.in_r, F_GETFL);
  for (int round = 0; round < 20; round++) {
    // A byte the thieves and bob race for, then a message that bob must
    // show even when a thief won.
    for (int i = 0; i < 20; i++) {
      writeAll(w.in_w, "x");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::string msg = "m" + std::to_string(round);
    alice.say(msg);
    ASSERT_EQ(readOutput(w.out_r, msg.size() + 8), "alice: " + msg + "\n");
  }
  EXPECT_EQ(fcntl(w.in_r, F_GETFL), in_flags);
  // The end of the input frees a thief that waits in its read.
  stop = true;
  w.closeFd(w.in_w);
  for (std::thread& t : thieves) {
    t.join();
  }
  // Bob's last line is whatever the thieves left of the x's.
  std::optional<std::string> last = alice.hear();
  if (last) {
    EXPECT_EQ(last->find_first_not_of('x'), std::string::npos);
    last = alice.hear();
  }
  EXPECT_EQ(last, std::nullopt);
  shutdown(w.peer_conn->fd(), SHUT_WR);
  EXPECT_EQ(bob.finish().why, Why::kInputEnded);
}

// At a normal end bob stops sending at once: the peer sees the end of his
// sending side while he still waits for hers, not after the wait.
TEST_F(ConverseTest, PeerSeesTheEndAtOnceWhileBobLingers) {
  Wire w;
  Peer alice(*w.peer_conn);
  BobRun bob(w);
  alice.say("hi");
  EXPECT_EQ(readOutput(w.out_r, 10), "alice: hi\n");
  writeAll(w.in_w, "bye\n");
  w.closeFd(w.in_w);
  EXPECT_EQ(alice.hear(), "bye");
  EXPECT_EQ(alice.hear(), std::nullopt);
  EXPECT_TRUE(bob.conversed());
  EXPECT_FALSE(bob.hungUp()) << "the end came only after the lingering wait";
  // What the peer sent before it learned of the end is still shown, not
  // answered with a reset.
  alice.say("late");
  EXPECT_EQ(readOutput(w.out_r, 12), "alice: late\n");
  shutdown(w.peer_conn->fd(), SHUT_WR);
  const End end = bob.finish();
  EXPECT_EQ(end.why, Why::kInputEnded);
  EXPECT_EQ(end.unshown, 0u);
  EXPECT_TRUE(bob.hungUp());
}

// Both sides send at once, far more than the connection holds: neither
// side's traffic waits for the other's to end.
TEST_F(ConverseTest, BothSidesFloodAtOnce) {
  Wire w;
  Peer alice(*w.peer_conn);
  BobRun bob(w);
  constexpr int kLines = 3000;
  alice.say("start");
  EXPECT_EQ(readOutput(w.out_r, 13), "alice: start\n");
  std::thread typist([&] {
    std::string all;
    for (int i = 0; i < kLines; i++) {
      all += "b" + std::to_string(i) + "\n";
    }
    writeAll(w.in_w, all);
  });
  std::thread reader([&] {
    std::string want;
    for (int i = 0; i < kLines; i++) {
      want += "alice: a" + std::to_string(i) + "\n";
    }
    const std::string got = readOutput(w.out_r, want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  });
  int heard = 0;
  for (int i = 0; i < kLines; i++) {
    alice.say("a" + std::to_string(i));
    // Bob's lines are taken as they come, between alice's own.
    pollfd p = {w.peer_conn->fd(), POLLIN, 0};
    while (heard < kLines && poll(&p, 1, 0) > 0) {
      ASSERT_EQ(alice.hear(), "b" + std::to_string(heard));
      heard++;
    }
  }
  while (heard < kLines) {
    ASSERT_EQ(alice.hear(), "b" + std::to_string(heard));
    heard++;
  }
  typist.join();
  reader.join();
  shutdown(w.peer_conn->fd(), SHUT_WR);
  EXPECT_EQ(bob.finish().why, Why::kPeerEnded);
}

// Messages that arrive together are shown together: one write for all
// that one read brought, up to a failed decryption, which still shows every
// message before it.
TEST_F(ConverseTest, BurstIsShownInOneWriteUpToAFailedDecryption) {
  Wire w;
  // Each write to a packet socket is one packet: the test sees bob's writes.
  int out[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out), 0);
  w.closeFd(w.out_w);
  w.closeFd(w.out_r);
  w.out_w = out[0];
  w.out_r = out[1];
  Peer alice(*w.peer_conn);
  Peer forger(*w.peer_conn, testutil::kShared);
  testutil::Sink burst;
  std::string want;
  for (int i = 0; i < 20; i++) {
    const std::string msg = "m" + std::to_string(i);
    alice.sayTo(burst, msg);
    want += "alice: " + msg + "\n";
  }
  forger.sayTo(burst, "forged");
  BobRun bob(w);
  const mu::Bytes bytes = burst.joined();
  writeAll(w.peer_conn->fd(), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(bob.finish().why, Why::kDecryptFailed);
  char packet[4096];
  const ssize_t n = recv(w.out_r, packet, sizeof packet, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(packet, static_cast<size_t>(n)), want);
  EXPECT_LT(recv(w.out_r, packet, sizeof packet, MSG_DONTWAIT), 0) << "a second write";
}

// HalfWritten is bob with the PDU of a long line under way: his socket takes
// a few bytes at a time, and the peer has read none of it yet.
struct HalfWritten {
  explicit HalfWritten(Linger linger = {}) : alice(*w.peer_conn) {
    const int tiny = 1;
    setsockopt(w.bob_conn->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    alice.say("hi");
    bob.emplace(w, linger);
    EXPECT_EQ(readOutput(w.out_r, 10), "alice: hi\n");
    writeAll(w.in_w, line + "\n");
    pollfd p = {w.peer_conn->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kWaitMs), 1) << "bob's PDU has begun";
  }

  Wire w;
  Peer alice;
  std::optional<BobRun> bob;  // stopped before the wire goes
  const std::string line = std::string(60000, 'b');
};

// The peer ends its side while bob's PDU is half written, and goes on
// reading until bob's end: the rest of the PDU still reaches it.
TEST_F(ConverseTest, HalfWrittenPDUIsFinishedAfterThePeerEnds) {
  HalfWritten h;
  shutdown(h.w.peer_conn->fd(), SHUT_WR);
  EXPECT_EQ(h.alice.hear(), h.line);
  EXPECT_EQ(h.alice.hear(), std::nullopt);
  const End end = h.bob->finish();
  EXPECT_EQ(end.why, Why::kPeerEnded);
  EXPECT_EQ(end.unsent, 0u);
}

// A peer that neither reads nor stops sending holds the end for one linger
// budget in all: the rest of bob's PDU and the drain share it.
TEST_F(ConverseTest, EndTakesOneLingerBudgetInAll) {
  constexpr Linger kBudget = {/*idle_ms=*/800, /*max_ms=*/1500};
  HalfWritten h(kBudget);
  Wire& w = h.w;
  // From here the peer never reads and never stops sending: its first byte
  // is no PDU, which ends the conversation while bob's PDU is half written.
  std::atomic<bool> stop = false;
  const auto start = std::chrono::steady_clock::now();
  std::thread chatter([&] {
    while (!stop) {
      (void)send(w.peer_conn->fd(), "\xf7", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const End end = h.bob->finish();
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  chatter.join();
  EXPECT_EQ(end.why, Why::kReceiveFailed);
  // The PDU the socket never took is counted as a line not sent.
  EXPECT_EQ(end.untaken, 1u);
  // Two budgets one after the other would take twice as long; a busy
  // machine delays the end by far less than one.
  EXPECT_LT(took, std::chrono::milliseconds(2 * kBudget.max_ms));
  EXPECT_GE(took, std::chrono::milliseconds(kBudget.max_ms - 100));
}

// Several typed lines that are there at once leave in one send.
TEST_F(ConverseTest, LinesThatAreThereTogetherLeaveTogether) {
  Wire w;
  // Each send on a packet socket is one packet: the test sees bob's sends.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  w.bob_conn = std::make_unique<tcp::Conn>(sv[0]);
  w.peer_conn = std::make_unique<tcp::Conn>(sv[1]);
  Peer alice(*w.peer_conn);
  alice.say("hi");
  BobRun bob(w);
  EXPECT_EQ(readOutput(w.out_r, 10), "alice: hi\n");
  std::string typed;
  for (int i = 0; i < 10; i++) {
    typed += "line " + std::to_string(i) + "\n";
  }
  writeAll(w.in_w, typed);
  std::vector<uint8_t> packet(65536);
  const ssize_t n = recv(w.peer_conn->fd(), packet.data(), packet.size(), 0);
  ASSERT_GT(n, 0);
  packet.resize(static_cast<size_t>(n));
  testutil::Source first(mu::Bytes(packet.begin(), packet.end()));
  kelv::PDUReader reader(first);
  int pdus = 0;
  for (;;) {
    auto [pdu, err] = reader.Next();
    if (!err.ok() || !pdu) {
      break;
    }
    pdus++;
  }
  EXPECT_EQ(pdus, 10) << "PDUs in bob's first send";
  w.closeFd(w.in_w);
  EXPECT_EQ(recv(w.peer_conn->fd(), packet.data(), packet.size(), 0), 0) << "bob's end";
  shutdown(w.peer_conn->fd(), SHUT_WR);
  EXPECT_EQ(bob.finish().why, Why::kInputEnded);
}

// How the last read before an end brings it, beside good messages.
enum class Trigger {
  kInputEnds,         // bob's input ends
  kInputTooLong,      // bob's input brings a line that is too long
  kPeerEnds,          // alice ends her sending side
  kMalformed,         // alice's next bytes are no PDU
  kForged,            // alice's next PDU does not decrypt
  kLowOrderKey,       // alice's next PDU carries a low-order ratchet key
  kPeerStopsReading,  // alice reads no more: bob's next send fails
  kOutputCloses,      // nobody reads bob's output any more
};

struct PendingCase {
  const char* name;
  Trigger trigger;
  // blocked: bob's output takes 4 KiB and nobody reads it until the
  // peer's side of the end is over, longer than the linger budget.
  bool blocked;
  Why why;
  std::string err;  // the error's start
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class PendingOutputTest : public testing::TestWithParam<PendingCase> {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

// Every end, arriving in the same read as messages not shown yet: they are
// all shown, whatever ended the conversation, and the peer's side of a
// normal end (the rest of bob's last PDU, his end, the drain) never waits
// for an output that nobody reads.
TEST_P(PendingOutputTest, EarlierMessagesAreShownAndThePeerGetsEveryByte) {
  const PendingCase& c = GetParam();
  constexpr Linger kShort = {/*idle_ms=*/5000, /*max_ms=*/500};
  const bool failure = Failed(c.why);
  Wire w;
  if (c.blocked) {
    ASSERT_GT(fcntl(w.out_w, F_SETPIPE_SZ, 4096), 0);
  }
  // Room for the long line and a line too long, which bob reads only once
  // the connection takes more.
  ASSERT_GT(fcntl(w.in_w, F_SETPIPE_SZ, 256 * 1024), 0);
  const int tiny = 1;
  setsockopt(w.bob_conn->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  Peer alice(*w.peer_conn);
  Peer forger(*w.peer_conn, testutil::kShared);
  alice.say("hi");
  BobRun bob(w, kShort);
  std::string shown = "alice: hi\n";
  if (!c.blocked) {
    ASSERT_EQ(readOutput(w.out_r, shown.size()), shown);
    shown.clear();
  }
  writeAll(w.in_w, "answer\n");
  ASSERT_EQ(alice.hear(), "answer");
  // After a normal end bob still owes the peer a long last line, which his
  // socket takes a few bytes at a time.
  const std::string last(60000, 'b');
  if (!failure) {
    writeAll(w.in_w, last + "\n");
    pollfd p = {w.peer_conn->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1) << "bob's last PDU has begun";
  }
  if (c.trigger == Trigger::kOutputCloses) {
    w.closeFd(w.out_r);
  }
  if (c.trigger == Trigger::kPeerStopsReading) {
    shutdown(w.peer_conn->fd(), SHUT_RD);
  }
  testutil::Sink burst;
  for (int i = 0; i < 3; i++) {
    const std::string msg = "g" + std::to_string(i) + std::string(3000, 'x');
    alice.sayTo(burst, msg);
    shown += "alice: " + msg + "\n";
  }
  switch (c.trigger) {
    case Trigger::kMalformed:
      ASSERT_TRUE(burst.Write(FromHex("f80200000000000000"), false).ok());
      break;
    case Trigger::kForged:
      forger.sayTo(burst, "forged");
      break;
    case Trigger::kLowOrderKey: {
      auto [low, err] = kelv::PublicKey::FromBytes(mu::Bytes(32, 0));
      ASSERT_TRUE(err.ok());
      ASSERT_TRUE(kelv::SendPDU(burst, kelv::Header{low}, mu::Bytes(16, 0)).ok());
      break;
    }
    default:
      break;
  }
  const mu::Bytes bytes = burst.joined();
  writeAll(w.peer_conn->fd(), std::string(bytes.begin(), bytes.end()));
  switch (c.trigger) {
    case Trigger::kInputEnds:
      w.closeFd(w.in_w);
      break;
    case Trigger::kInputTooLong:
      writeAll(w.in_w, std::string(70000, 'x') + "\n");
      break;
    case Trigger::kPeerEnds:
      shutdown(w.peer_conn->fd(), SHUT_WR);
      break;
    case Trigger::kPeerStopsReading: {
      // Bob read the burst before he sends again.
      int unread = 1;
      for (int i = 0; i < kWaitMs && unread > 0; i++) {
        ASSERT_EQ(ioctl(w.bob_conn->fd(), FIONREAD, &unread), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      writeAll(w.in_w, "more\n");
      break;
    }
    default:
      break;
  }
  // An end from the input is seen at once; one from the peer only after
  // the messages before it, which wait for the output.
  const bool seen_at_once =
      !c.blocked || c.trigger == Trigger::kInputEnds || c.trigger == Trigger::kInputTooLong;
  if (!failure) {
    // Bob's last PDU reaches the peer whole while the output is blocked.
    EXPECT_EQ(alice.hear(), last);
  }
  if (!failure && seen_at_once) {
    // So does his end.
    EXPECT_EQ(alice.hear(), std::nullopt);
    shutdown(w.peer_conn->fd(), SHUT_WR);
    if (c.blocked) {
      EXPECT_FALSE(bob.hungUp()) << "the output was written out";
    }
  }
  if (c.blocked) {
    // Longer than the budget: an output that waits in front of the peer's
    // side would have cut it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShort.max_ms));
  }
  if (c.trigger != Trigger::kOutputCloses) {
    EXPECT_EQ(readOutput(w.out_r, shown.size()), shown);
  }
  if (!failure && !seen_at_once) {
    EXPECT_EQ(alice.hear(), std::nullopt);
    shutdown(w.peer_conn->fd(), SHUT_WR);
  }
  const End end = bob.finish();
  EXPECT_STREQ(whyName(end.why), whyName(c.why));
  EXPECT_EQ(end.err.text().substr(0, c.err.size()), c.err);
  EXPECT_EQ(end.unshown, 0u);
  EXPECT_FALSE(end.late.has_value()) << end.late_err.text();
  EXPECT_EQ(end.unsent, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PendingOutputTest,
    testing::Values(PendingCase{"InputEnds", Trigger::kInputEnds, false, Why::kInputEnded, ""},
                    PendingCase{"InputEndsBlocked", Trigger::kInputEnds, true, Why::kInputEnded,
                                ""},
                    PendingCase{"InputTooLongBlocked", Trigger::kInputTooLong, true,
                                Why::kInputFailed, "token too long"},
                    PendingCase{"PeerEnds", Trigger::kPeerEnds, false, Why::kPeerEnded, ""},
                    PendingCase{"PeerEndsBlocked", Trigger::kPeerEnds, true, Why::kPeerEnded, ""},
                    PendingCase{"MalformedBlocked", Trigger::kMalformed, true, Why::kReceiveFailed,
                                "invalid message length"},
                    PendingCase{"Forged", Trigger::kForged, false, Why::kDecryptFailed,
                                "cipher: message authentication failed"},
                    PendingCase{"ForgedBlocked", Trigger::kForged, true, Why::kDecryptFailed,
                                "cipher: message authentication failed"},
                    PendingCase{"LowOrderKey", Trigger::kLowOrderKey, false, Why::kRatchetFailed,
                                "x25519: remote input is a low-order point"},
                    PendingCase{"LowOrderKeyBlocked", Trigger::kLowOrderKey, true,
                                Why::kRatchetFailed, "x25519: remote input is a low-order point"},
                    PendingCase{"PeerStopsReadingBlocked", Trigger::kPeerStopsReading, true,
                                Why::kSendFailed, "write "},
                    PendingCase{"OutputCloses", Trigger::kOutputCloses, false, Why::kOutputFailed,
                                "write /dev/fd/"}),
    [](const testing::TestParamInfo<PendingCase>& p) { return p.param.name; });

// The peer sends far more than bob's output takes, then bob's input ends:
// every message that reached bob is shown, or counted once the linger
// budget ran out.
TEST_F(ConverseTest, MessagesAfterTheInputsEndAreShownOrCounted) {
  constexpr Linger kShort = {/*idle_ms=*/5000, /*max_ms=*/300};
  constexpr int kMessages = 100;
  Wire w;
  ASSERT_GT(fcntl(w.out_w, F_SETPIPE_SZ, 4096), 0);
  Peer alice(*w.peer_conn);
  BobRun bob(w, kShort);
  // One write: each PDU sent by itself would take several of the socket's
  // buffers.
  const std::string body(1000, 'm');
  testutil::Sink all;
  for (int i = 0; i < kMessages; i++) {
    alice.sayTo(all, body);
  }
  const mu::Bytes bytes = all.joined();
  writeAll(w.peer_conn->fd(), std::string(bytes.begin(), bytes.end()));
  w.closeFd(w.in_w);
  EXPECT_EQ(alice.hear(), std::nullopt);
  // The output is read slowly, from well after the budget on.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kShort.max_ms));
  std::string out;
  for (;;) {
    const bool done = bob.hungUp();
    pollfd p = {w.out_r, POLLIN, 0};
    if (poll(&p, 1, done ? 0 : 100) > 0) {
      char buf[4096];
      const ssize_t n = read(w.out_r, buf, sizeof buf);
      ASSERT_GT(n, 0);
      out.append(buf, static_cast<size_t>(n));
    } else if (done) {
      break;
    }
  }
  const End end = bob.finish();
  const std::string line = "alice: " + body + "\n";
  ASSERT_EQ(out.size() % line.size(), 0u);
  EXPECT_EQ(out.size() / line.size() + end.unshown, static_cast<size_t>(kMessages));
  EXPECT_EQ(end.why, Why::kInputEnded);
}

// Lines typed while the connection takes no more wait in the input; those
// read are sent, or counted as not sent: none is lost in silence.
TEST_F(ConverseTest, LinesTheConnectionCannotTakeAreSentOrCounted) {
  constexpr Linger kShort = {/*idle_ms=*/5000, /*max_ms=*/300};
  constexpr int kLines = 3000;
  Wire w;
  const int tiny = 1;
  setsockopt(w.bob_conn->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  Peer alice(*w.peer_conn);
  alice.say("hi");
  BobRun bob(w, kShort);
  ASSERT_EQ(readOutput(w.out_r, 10), "alice: hi\n");
  std::string typed;
  for (int i = 0; i < kLines; i++) {
    typed += "l" + std::to_string(i) + "\n";
  }
  writeAll(w.in_w, typed);
  // Alice reads nothing: once bob's first PDUs are under way, she leaves.
  pollfd p = {w.peer_conn->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
  shutdown(w.peer_conn->fd(), SHUT_WR);
  const End end = bob.finish();
  EXPECT_EQ(end.why, Why::kPeerEnded);
  w.bob_conn->Close();
  const size_t heard = alice.hearAll();
  w.closeFd(w.in_w);
  size_t left = 0;
  for (const std::string rest = readOutput(w.in_r, typed.size()); char ch : rest) {
    left += ch == '\n' ? 1 : 0;
  }
  EXPECT_EQ(heard + end.unsent + end.untaken + left, static_cast<size_t>(kLines))
      << heard << " heard, " << end.unsent << " and " << end.untaken << " counted, " << left
      << " never read";
}

}  // namespace
}  // namespace chat
