// Microbenchmarks of the ratchet core, each beside its floor: the bare
// OpenSSL primitives it is made of, run on prepared contexts. Each figure's
// benchmark runs its floor alternately with it and reports the ratio as a
// counter; the floors also run alone. After the runs, main prints a summary
// table of the figures and ratios (the medians of the repetitions, which run
// by default).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bench/crypto_floor.h"
#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"
#include "internal/kelv/state.h"
#include "internal/kelv/stream.h"
#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace {

using mu::Bytes;

using bench::Check;
using bench::GCMFloor;
using bench::HMACFloor;

Bytes randomBytes(size_t n) {
  Bytes b(n);
  Check(RAND_bytes(b.data(), static_cast<int>(n)) == 1, "RAND_bytes");
  return b;
}

// ---------------------------------------------------------------------------
// Floors: the primitives alone, with every algorithm fetched and every
// context made before the clock runs. HMACFloor and GCMFloor are shared with
// bench_floor.

// X25519Floor is one X25519 agreement on a derive context whose private and
// peer keys are set, and one key generation on a prepared context.
class X25519Floor {
 public:
  X25519Floor() {
    keygen_ = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    Check(keygen_ != nullptr && EVP_PKEY_keygen_init(keygen_) == 1, "X25519 keygen setup");
    EVP_PKEY* priv = nullptr;
    EVP_PKEY* peer = nullptr;
    Check(EVP_PKEY_keygen(keygen_, &priv) == 1 && EVP_PKEY_keygen(keygen_, &peer) == 1,
          "X25519 keygen");
    derive_ = EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr);
    Check(derive_ != nullptr && EVP_PKEY_derive_init(derive_) == 1 &&
              EVP_PKEY_derive_set_peer_ex(derive_, peer, 0) == 1,
          "X25519 derive setup");
    EVP_PKEY_free(priv);
    EVP_PKEY_free(peer);
  }
  ~X25519Floor() {
    EVP_PKEY_CTX_free(derive_);
    EVP_PKEY_CTX_free(keygen_);
  }
  X25519Floor(const X25519Floor&) = delete;
  X25519Floor& operator=(const X25519Floor&) = delete;

  void Agree(uint8_t out[32]) {
    size_t len = 32;
    Check(EVP_PKEY_derive(derive_, out, &len) == 1 && len == 32, "X25519 derive");
  }
  void Keygen() {
    EVP_PKEY* k = nullptr;
    Check(EVP_PKEY_keygen(keygen_, &k) == 1, "X25519 keygen");
    EVP_PKEY_free(k);
  }

 private:
  EVP_PKEY_CTX* keygen_;
  EVP_PKEY_CTX* derive_;
};

// ---------------------------------------------------------------------------
// In-memory ends of a connection for the stream benchmarks.

// MemorySink copies every message into a buffer it reuses.
class MemorySink : public mu::ByteSink {
 public:
  mu::Error Write(std::span<const uint8_t> msg, bool more) override {
    if (buf_.size() < msg.size()) {
      buf_.resize(msg.size());
    }
    std::memcpy(buf_.data(), msg.data(), msg.size());
    bytes_ += msg.size();
    benchmark::DoNotOptimize(more);
    return {};
  }
  size_t bytes() const { return bytes_; }

 private:
  Bytes buf_;
  size_t bytes_ = 0;
};

// RecordingSink keeps every message it is handed.
class RecordingSink : public mu::ByteSink {
 public:
  mu::Error Write(std::span<const uint8_t> msg, bool) override {
    msgs.emplace_back(msg.begin(), msg.end());
    return {};
  }
  std::vector<Bytes> msgs;
};

// LoopSource serves the same bytes again and again.
class LoopSource : public mu::ByteSource {
 public:
  explicit LoopSource(Bytes loop) : loop_(std::move(loop)) {}
  mu::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), loop_.size() - pos_);
    std::memcpy(buf.data(), loop_.data() + pos_, n);
    pos_ = (pos_ + n) % loop_.size();
    return {n, {}};
  }

 private:
  Bytes loop_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Fixtures shared by the benchmarks.

struct Keys {
  Bytes secret = randomBytes(32);
  kelv::PrivateKey bob_priv;
  kelv::PublicKey bob_pub;
  Keys() {
    auto [priv, pub] = kelv::GenerateDH();
    bob_priv = std::move(priv);
    bob_pub = pub;
  }
};

Keys& keys() {
  static Keys k;
  return k;
}

// onePDU returns a valid PDU that carries a plaintext of n bytes.
kelv::PDU onePDU(size_t n) {
  kelv::State alice = kelv::NewAlice(kelv::Secret(keys().secret), keys().bob_pub);
  auto [header, body] = alice.RatchetEncrypt(Bytes(n, 'x'));
  return kelv::PDU{header, mu::WipedBytes(body.begin(), body.end())};
}

// ---------------------------------------------------------------------------
// Paired runs. Each figure's benchmark also runs the figure's floor, the two
// alternating batch by batch, so both meet the same machine: on a shared and
// busy one, two separate runs can be seconds and a load change apart. The
// figure's time is its own; the counters floor_ns and ratio come from the
// pairs.

using Clock = std::chrono::steady_clock;

template <typename Op>
double batchNs(int batch, Op& op) {
  const auto t0 = Clock::now();
  for (int i = 0; i < batch; i++) {
    op();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

template <typename Fig, typename Floor>
void paired(benchmark::State& s, int batch, Fig fig, Floor floor) {
  double fig_ns = 0, floor_ns = 0;
  bool floor_first = false;
  for (auto _ : s) {
    double f, l;
    if (floor_first) {
      l = batchNs(batch, floor);
      f = batchNs(batch, fig);
    } else {
      f = batchNs(batch, fig);
      l = batchNs(batch, floor);
    }
    floor_first = !floor_first;
    fig_ns += f;
    floor_ns += l;
    s.SetIterationTime(f / 1e9);
  }
  // Time and iterations count batches; the counters are per operation.
  const double ops = static_cast<double>(s.iterations()) * batch;
  s.counters["fig_ns"] = fig_ns / ops;
  s.counters["floor_ns"] = floor_ns / ops;
  s.counters["ratio"] = fig_ns / floor_ns;
}

// ---------------------------------------------------------------------------
// The figures, each with its floor.

void bmKDF_CK(benchmark::State& s) {
  Bytes ck = randomBytes(32);
  HMACFloor h;
  uint8_t out[64];
  paired(
      s, 8,
      [&] {
        auto [next, mk] = kelv::KDF_CK(ck);
        benchmark::DoNotOptimize(mk.reveal().data());
      },
      [&] {
        h.Derive(ck, {}, out);
        benchmark::DoNotOptimize(out);
      });
}

void bmKDF_RK(benchmark::State& s) {
  Bytes rk = randomBytes(32), dh = randomBytes(32);
  HMACFloor h;
  uint8_t out[64];
  paired(
      s, 8,
      [&] {
        auto [next, ck] = kelv::KDF_RK(rk, dh);
        benchmark::DoNotOptimize(ck.reveal().data());
      },
      [&] {
        h.Derive(rk, dh, out);
        benchmark::DoNotOptimize(out);
      });
}

int batchFor(int64_t size) { return size >= 65536 ? 1 : 8; }

void bmEncrypt(benchmark::State& s) {
  Bytes mk = randomBytes(32), ad = randomBytes(32), pt(static_cast<size_t>(s.range(0)), 'x');
  GCMFloor g;
  Bytes out(pt.size() + 16);
  paired(
      s, batchFor(s.range(0)),
      [&] {
        Bytes ct = kelv::Encrypt(mk, pt, ad);
        benchmark::DoNotOptimize(ct.data());
      },
      [&] {
        g.Seal(mk, pt, ad, out);
        benchmark::DoNotOptimize(out.data());
      });
}

void bmDecrypt(benchmark::State& s) {
  Bytes mk = randomBytes(32), ad = randomBytes(32), pt(static_cast<size_t>(s.range(0)), 'x');
  const Bytes ct = kelv::Encrypt(mk, pt, ad);
  GCMFloor g;
  Bytes out(pt.size());
  paired(
      s, batchFor(s.range(0)),
      [&] {
        auto [got, err] = kelv::Decrypt(mk, ct, ad);
        Check(err.ok(), "Decrypt");
        benchmark::DoNotOptimize(got.data());
      },
      [&] {
        Check(g.Open(mk, ct, ad, out), "GCM open");
        benchmark::DoNotOptimize(out.data());
      });
}

// One message from the initial sender to Bob: no DH step, only the chains.
// With forget, each message is in a turn of its own, which ends with the
// wipe of the keyed contexts; bob pays that once per turn. The floor: two
// chain steps, one seal, one open.
void ratchetMessage(benchmark::State& s, bool forget) {
  kelv::State alice = kelv::NewAlice(kelv::Secret(keys().secret), keys().bob_pub);
  kelv::State bob = kelv::NewBob(kelv::Secret(keys().secret), keys().bob_priv, keys().bob_pub);
  const Bytes pt(static_cast<size_t>(s.range(0)), 'x');
  {
    auto [header, ct] = alice.RatchetEncrypt(pt);
    Check(bob.RatchetDecrypt(header, ct).err.ok(), "first RatchetDecrypt");  // Bob's first step
  }
  HMACFloor h;
  GCMFloor g;
  uint8_t ck_a[64], ck_b[64];
  std::memcpy(ck_a, randomBytes(32).data(), 32);
  std::memcpy(ck_b, ck_a, 32);
  const Bytes ad = randomBytes(32);
  Bytes ct(pt.size() + 16), out(pt.size());
  paired(
      s, 2,
      [&] {
        auto [header, body] = alice.RatchetEncrypt(pt);
        auto [got, err] = bob.RatchetDecrypt(header, body);
        Check(err.ok(), "RatchetDecrypt");
        benchmark::DoNotOptimize(got.data());
        if (forget) {
          kelv::ForgetUsedKeys();
        }
      },
      [&] {
        h.Derive({ck_a, 32}, {}, ck_a);
        g.Seal({ck_a + 32, 32}, pt, ad, ct);
        h.Derive({ck_b, 32}, {}, ck_b);
        Check(g.Open({ck_b + 32, 32}, ct, ad, out), "GCM open");
        benchmark::DoNotOptimize(out.data());
      });
}

void bmRatchetMessage(benchmark::State& s) { ratchetMessage(s, false); }
void bmRatchetMessageAlone(benchmark::State& s) { ratchetMessage(s, true); }

void bmDH(benchmark::State& s) {
  auto [priv, pub] = kelv::GenerateDH();
  X25519Floor x;
  uint8_t out[32];
  paired(
      s, 1,
      [&] {
        kelv::Secret got = kelv::DH(keys().bob_priv, pub);
        benchmark::DoNotOptimize(got.reveal().data());
      },
      [&] {
        x.Agree(out);
        benchmark::DoNotOptimize(out);
      });
}

void bmGenerateDH(benchmark::State& s) {
  X25519Floor x;
  paired(
      s, 1,
      [&] {
        auto pair = kelv::GenerateDH();
        benchmark::DoNotOptimize(pair.second.raw().data());
      },
      [&] { x.Keygen(); });
}

// One DH ratchet step of Bob's, each answering a peer key unlike the last.
// The floor: a key generation, two agreements, two root-key derivations.
void bmDHRatchet(benchmark::State& s) {
  std::vector<kelv::Header> headers;
  for (int i = 0; i < 16; i++) {
    headers.push_back(kelv::Header{kelv::GenerateDH().second});
  }
  kelv::State bob = kelv::NewBob(kelv::Secret(keys().secret), keys().bob_priv, keys().bob_pub);
  size_t i = 0;
  X25519Floor x;
  HMACFloor h;
  uint8_t rk[64], dh[32];
  std::memcpy(rk, randomBytes(32).data(), 32);
  paired(
      s, 1,
      [&] {
        const bool ok = bob.DHRatchet(headers[i++ % headers.size()]).ok();
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(bob.CKs.reveal().data());
      },
      [&] {
        x.Agree(dh);
        h.Derive({rk, 32}, dh, rk);
        x.Keygen();
        x.Agree(dh);
        h.Derive({rk, 32}, dh, rk);
        benchmark::DoNotOptimize(rk);
      });
}

// wireOf returns the four messages that carry one PDU.
std::vector<Bytes> wireOf(const kelv::PDU& pdu) {
  RecordingSink rec;
  Check(pdu.Send(rec).ok(), "Send");
  return rec.msgs;
}

// loopOf returns a buffer of whole copies of the wire bytes of pdu, at least
// 256 KiB long, and the wire size of one copy.
std::pair<Bytes, size_t> loopOf(const kelv::PDU& pdu) {
  Bytes one;
  for (const Bytes& m : wireOf(pdu)) {
    one.insert(one.end(), m.begin(), m.end());
  }
  Bytes loop;
  while (loop.size() < 256 * 1024) {
    loop.insert(loop.end(), one.begin(), one.end());
  }
  return {std::move(loop), one.size()};
}

// The stream messages of one PDU into an in-memory sink. The floor: the four
// messages, already encoded, handed to the same sink.
void bmWriteValue(benchmark::State& s) {
  const kelv::PDU pdu = onePDU(static_cast<size_t>(s.range(0)));
  const Bytes value = pdu.GobEncode().value;
  const std::vector<Bytes> wire = wireOf(pdu);
  MemorySink sink;
  paired(
      s, 64,
      [&] {
        kelv::StreamWriter w(sink);
        Check(w.writeValue(value).ok(), "writeValue");
      },
      [&] {
        for (size_t i = 0; i < wire.size(); i++) {
          Check(sink.Write(wire[i], i + 1 < wire.size()).ok(), "Write");
        }
      });
  benchmark::DoNotOptimize(sink.bytes());
}

// The stream messages of one PDU from an in-memory source. The floor: the
// wire bytes of one PDU drawn from a like source without parsing, and the
// value copied out.
void bmReadValue(benchmark::State& s) {
  const kelv::PDU pdu = onePDU(static_cast<size_t>(s.range(0)));
  const size_t value_size = kelv::PublicKeySize + pdu.Body.size();
  auto [loop, wire_size] = loopOf(pdu);
  LoopSource src(loop), floor_src(loop);
  kelv::RecvBuffer in(src), floor_in(floor_src);
  Bytes wire(wire_size);
  paired(
      s, 64,
      [&] {
        kelv::StreamReader r(in);
        auto [value, err] = r.readValue();
        Check(err.ok() && value.has_value(), "readValue");
        benchmark::DoNotOptimize(value->data());
      },
      [&] {
        // The wire bytes copied out of the buffer, filled as needed.
        for (size_t have = 0; have < wire_size;) {
          if (floor_in.Buffered().empty()) {
            Check(floor_in.Fill().ok() && !floor_in.AtEnd(), "Fill");
          }
          const auto b = floor_in.Buffered();
          const size_t n = std::min(b.size(), wire_size - have);
          std::memcpy(wire.data() + have, b.data(), n);
          floor_in.Skip(n);
          have += n;
        }
        Bytes value(wire.end() - static_cast<ptrdiff_t>(value_size), wire.end());
        benchmark::DoNotOptimize(value.data());
      });
}

// ---------------------------------------------------------------------------
// The floors alone, for their own figures in the output.

void floorHMAC3(benchmark::State& s) {
  HMACFloor h;
  Bytes ikm = randomBytes(32), info = randomBytes(32);
  uint8_t out[64];
  for (auto _ : s) {
    h.Derive(ikm, info, out);
    benchmark::DoNotOptimize(out);
  }
}

void floorSeal(benchmark::State& s) {
  GCMFloor g;
  Bytes key = randomBytes(32), ad = randomBytes(32), pt(static_cast<size_t>(s.range(0)), 'x');
  Bytes out(pt.size() + 16);
  for (auto _ : s) {
    g.Seal(key, pt, ad, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void floorOpen(benchmark::State& s) {
  GCMFloor g;
  Bytes key = randomBytes(32), ad = randomBytes(32), pt(static_cast<size_t>(s.range(0)), 'x');
  Bytes ct(pt.size() + 16), out(pt.size());
  g.Seal(key, pt, ad, ct);
  for (auto _ : s) {
    Check(g.Open(key, ct, ad, out), "GCM open");
    benchmark::DoNotOptimize(out.data());
  }
}

void floorX25519(benchmark::State& s) {
  X25519Floor x;
  uint8_t out[32];
  for (auto _ : s) {
    x.Agree(out);
    benchmark::DoNotOptimize(out);
  }
}

void floorKeygen(benchmark::State& s) {
  X25519Floor x;
  for (auto _ : s) {
    x.Keygen();
  }
}

// ---------------------------------------------------------------------------
// Registration and the summary.

struct Figure {
  std::string name;
  std::string floor;  // what the paired floor is
};

std::vector<Figure> registerAll() {
  std::vector<Figure> figures;
  auto figure = [&](const std::string& name, void (*fn)(benchmark::State&), int64_t arg,
                    const std::string& floor) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn)->UseManualTime();
    std::string full = name;
    if (arg >= 0) {
      b->Arg(arg);
      full += '/';
      full += std::to_string(arg);
    }
    figures.push_back({full, floor});
  };
  auto floor = [&](const std::string& name, void (*fn)(benchmark::State&), int64_t arg) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
    if (arg >= 0) {
      b->Arg(arg);
    }
  };

  figure("KDF_CK", bmKDF_CK, -1, "HMAC-SHA-256 x3");
  figure("KDF_RK", bmKDF_RK, -1, "HMAC-SHA-256 x3");
  floor("floor/HMAC-SHA-256x3", floorHMAC3, -1);
  for (int64_t n : {64, 1024, 65536}) {
    figure("Encrypt", bmEncrypt, n, "GCM seal, reused ctx");
    figure("Decrypt", bmDecrypt, n, "GCM open, reused ctx");
    floor("floor/AES-256-GCM-seal", floorSeal, n);
    floor("floor/AES-256-GCM-open", floorOpen, n);
  }
  figure("RatchetEncrypt+RatchetDecrypt", bmRatchetMessage, 64, "HMAC x6 + seal + open");
  figure("RatchetEncrypt+RatchetDecrypt+ForgetUsedKeys", bmRatchetMessageAlone, 64,
         "HMAC x6 + seal + open");
  figure("DH", bmDH, -1, "X25519 agreement");
  figure("GenerateDH", bmGenerateDH, -1, "X25519 keygen");
  figure("DHRatchet", bmDHRatchet, -1, "keygen + 2 agree + HMAC x6");
  floor("floor/X25519", floorX25519, -1);
  floor("floor/X25519-keygen", floorKeygen, -1);
  figure("writeValue", bmWriteValue, 64, "four sink writes");
  figure("readValue", bmReadValue, 64, "read + copy value");
  return figures;
}

// Row is what the summary shows of one benchmark: its time per op and the
// paired counters, in nanoseconds.
struct Row {
  double ns = 0;
  double floor_ns = 0;
  double ratio = 0;
};

// Collector shows the usual console output and keeps, for every benchmark,
// the median of its repetitions (or its one run).
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) {
        continue;
      }
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) {
        continue;
      }
      // Figures run on manual time, which their names carry as a suffix.
      std::string name = r.run_name.str();
      if (const size_t at = name.find("/manual_time"); at != std::string::npos) {
        name.erase(at);
      }
      if (!median && medians_.count(name)) {
        continue;
      }
      Row row;
      row.ns = r.GetAdjustedRealTime() * unitNs(r.time_unit);
      if (auto it = r.counters.find("fig_ns"); it != r.counters.end()) {
        row.ns = it->second;
      }
      if (auto it = r.counters.find("floor_ns"); it != r.counters.end()) {
        row.floor_ns = it->second;
      }
      if (auto it = r.counters.find("ratio"); it != r.counters.end()) {
        row.ratio = it->second;
      }
      rows_[name] = row;
      if (median) {
        medians_[name] = true;
      }
    }
  }
  const std::map<std::string, Row>& rows() const { return rows_; }

 private:
  static double unitNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
    }
    return 1;
  }
  std::map<std::string, Row> rows_;
  std::map<std::string, bool> medians_;
};

std::string human(double ns) {
  char buf[32];
  if (ns >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  }
  return buf;
}

void printSummary(const std::vector<Figure>& figures, const std::map<std::string, Row>& rows) {
  std::printf("\n%-47s %10s   %-28s %10s %7s\n", "figure (medians)", "time", "floor (paired)",
              "floor time", "ratio");
  for (const Figure& f : figures) {
    auto it = rows.find(f.name);
    if (it == rows.end()) {
      continue;  // filtered out
    }
    const Row& r = it->second;
    std::printf("%-47s %10s   %-28s %10s %6.2fx\n", f.name.c_str(), human(r.ns).c_str(),
                f.floor.c_str(), human(r.floor_ns).c_str(), r.ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Repeated, interleaved runs and medians unless the command line says
  // otherwise: the machine is shared, and one run can be unlucky.
  std::vector<char*> args(argv, argv + argc);
  std::vector<std::string> defaults = {
      "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
      "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2"};
  for (std::string& d : defaults) {
    const std::string flag = d.substr(0, d.find('='));
    bool given = false;
    for (int i = 1; i < argc; i++) {
      given = given || std::string(argv[i]).rfind(flag, 0) == 0;
    }
    if (!given) {
      args.insert(args.begin() + 1, d.data());
    }
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) {
    return 2;
  }
  const std::vector<Figure> figures = registerAll();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  printSummary(figures, collector.rows());
  benchmark::Shutdown();
  return 0;
}
