#include "internal/kelv/state.h"

#include <span>
#include <string>
#include <utility>

#include "internal/mu/log.h"
#include "internal/mu/text.h"

namespace kelv {

using mu::Bytes;

using mu::Result;

State NewBob(Secret sk, PrivateKey priv_dhs, PublicKey pub_dhs) {
  State st;
  st.PubDHs = pub_dhs;
  st.PrivDHs = std::move(priv_dhs);
  st.RK = std::move(sk);
  return st;
}

State NewAlice(Secret sk, const PublicKey& bob_pub) {
  State st;
  auto [priv, pub] = GenerateDH();
  st.PubDHs = pub;
  st.PrivDHs = std::move(priv);
  st.PubDHr = bob_pub;
  Secret dh_out = DH(st.PrivDHs, bob_pub);
  auto [rk, cks] = KDF_RK(sk.reveal(), dh_out.reveal());
  st.RK = std::move(rk);
  st.CKs = std::move(cks);
  return st;
}

std::pair<Header, Bytes> State::RatchetEncrypt(std::span<const uint8_t> plaintext) {
  if (CKs.empty()) {
    mu::Panicf("RatchetEncrypt: no sending chain yet (no DH ratchet step has been taken)");
  }
  const MessageKey mk = NextMessageKey(CKs);
  Header header{PubDHs};
  // The header's byte form is the key's bytes, used in place.
  const std::span<const uint8_t> header_bytes = header.PubDH.raw();
  if (mu::Debug) {
    mu::Dlogf("encrypting message with mk: %s, header: %s", kSecretMarker,
              mu::Hex(header_bytes).c_str());
  }
  Bytes ciphertext = Encrypt(mk.reveal(), plaintext, header_bytes);
  return {std::move(header), std::move(ciphertext)};
}

Result<mu::WipedBytes> State::RatchetDecrypt(const Header& header,
                                             std::span<const uint8_t> ciphertext) {
  return RatchetDecrypt(header, mu::WipedBytes(ciphertext.begin(), ciphertext.end()));
}

Result<mu::WipedBytes> State::RatchetDecrypt(const Header& header, mu::WipedBytes&& ciphertext) {
  if (NeedsDHRatchet(header)) {
    if (mu::Error err = DHRatchet(header); !err.ok()) {
      mu::Panicf("ECDH() failed: %s", err.c_str());
    }
  }
  const MessageKey mk = NextMessageKey(CKr);
  const std::span<const uint8_t> header_bytes = header.PubDH.raw();
  if (mu::Debug) {
    mu::Dlogf("decrypting message with mk %s, header: %s", kSecretMarker,
              mu::Hex(header_bytes).c_str());
  }
  // The header is the associated data, so a changed key fails authentication.
  return Decrypt(mk.reveal(), std::move(ciphertext), header_bytes);
}

bool State::NeedsDHRatchet(const Header& header) const {
  // A receiving chain is missing only before the first step of this party,
  // and only an initial sender can get here with a matching PubDHr (Bob's
  // static key, which Bob never sends); a step then makes the chain.
  return !PubDHr.has_value() || !header.PubDH.Equal(*PubDHr) || CKr.empty();
}

mu::Error State::DHRatchet(const Header& header) {
  mu::Dlogf("**DHRatchet");
  PubDHr = header.PubDH;
  {
    auto [dh_out, err] = AgreeDH(PrivDHs, *PubDHr);
    if (!err.ok()) {
      return err;
    }
    auto [rk, ckr] = KDF_RK(RK.reveal(), dh_out.reveal());
    RK = std::move(rk);
    CKr = std::move(ckr);
  }
  auto [priv, pub] = GenerateDH();
  PrivDHs = std::move(priv);
  PubDHs = pub;
  // The peer's key passed the first agreement, so this one, with a fresh
  // key of ours, cannot give zero either.
  Secret dh_out = DH(PrivDHs, *PubDHr);
  auto [rk, cks] = KDF_RK(RK.reveal(), dh_out.reveal());
  RK = std::move(rk);
  CKs = std::move(cks);
  return {};
}

std::string State::String() const {
  std::string s = "State{\n";
  s += "        PubDHs:  " + mu::Hex(PubDHs.raw()) + ",\n";
  s += std::string("        PrivDHs: ") + kSecretMarker + ",\n";
  s += "        PubDHr:  " + (PubDHr.has_value() ? mu::Hex(PubDHr->raw()) : "") + ",\n";
  s += std::string("        RK:      ") + kSecretMarker + ",\n";
  s += std::string("        CKs:     ") + (CKs.empty() ? "" : kSecretMarker) + ",\n";
  s += std::string("        CKr:     ") + (CKr.empty() ? "" : kSecretMarker) + ",\n";
  s += "    }";
  return s;
}

}  // namespace kelv
