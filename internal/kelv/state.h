// The Double Ratchet state of one party: its own ratchet key pair, the peer's
// ratchet key, the root key and the two chain keys. Bob starts without chains
// and takes his first DH ratchet step on the first message he receives; the
// initial sender starts with a sending chain.
#ifndef INTERNAL_KELV_STATE_H_
#define INTERNAL_KELV_STATE_H_

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/kelv/crypto.h"
#include "internal/kelv/pdu.h"

namespace kelv {

// kSecretMarker stands in the debug trace wherever a secret value would.
inline constexpr char kSecretMarker[] = "<redacted>";

class State {
 public:
  PublicKey PubDHs;
  PrivateKey PrivDHs;
  std::optional<PublicKey> PubDHr;
  Secret RK;
  Secret CKs;
  Secret CKr;

  State() = default;
  State(State&&) = default;
  State& operator=(State&&) = default;

  // HasSendingChain tells whether RatchetEncrypt may be called.
  bool HasSendingChain() const { return !CKs.empty(); }

  // RatchetEncrypt advances the sending chain and encrypts plaintext under a
  // header that carries PubDHs.
  // REQUIRES: HasSendingChain()
  std::pair<Header, mu::Bytes> RatchetEncrypt(std::span<const uint8_t> plaintext);

  // RatchetDecrypt takes a DH ratchet step when the header key is new,
  // advances the receiving chain and decrypts. On failure the steps taken
  // stay taken. A step that fails on a low-order header key stops the
  // program through mu::Panicf; a caller that must outlive it takes the
  // step itself first (NeedsDHRatchet, DHRatchet).
  // The plaintext comes back in wiped memory.
  mu::Result<mu::WipedBytes> RatchetDecrypt(const Header& header,
                                            std::span<const uint8_t> ciphertext);
  // This form decrypts in place, in the ciphertext's own buffer.
  mu::Result<mu::WipedBytes> RatchetDecrypt(const Header& header, mu::WipedBytes&& ciphertext);

  // NeedsDHRatchet tells whether a message under header brings a DH ratchet
  // step: its key is not the one last seen, or no receiving chain exists.
  bool NeedsDHRatchet(const Header& header) const;

  // DHRatchet answers a new peer ratchet key: new receiving chain, new own
  // key pair, new sending chain. It fails with the agreement's error when
  // the peer's key is a low-order point; the state then holds that key as
  // PubDHr and must not be used again.
  mu::Error DHRatchet(const Header& header);

  // String is the debug dump; secret values show as kSecretMarker.
  std::string String() const;
};

// NewBob makes the initial receiver's state from the shared secret and Bob's
// key pair; nothing is derived yet.
State NewBob(Secret sk, PrivateKey priv_dhs, PublicKey pub_dhs);

// NewAlice makes the initial sender's state: a fresh key pair and the first
// sending chain from KDF_RK(sk, DH(own private, Bob's public)).
State NewAlice(Secret sk, const PublicKey& bob_pub);

}  // namespace kelv

#endif  // INTERNAL_KELV_STATE_H_
