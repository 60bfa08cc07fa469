// Fixed keys for tests, in hex: known-answer key pairs whose shared secret is
// published, and a root secret.
#ifndef INTERNAL_TESTUTIL_KEYS_H_
#define INTERNAL_TESTUTIL_KEYS_H_

namespace testutil {

// The key pairs of the X25519 example of RFC 7748, section 6.1, and their
// shared secret.
constexpr char kAlicePriv[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr char kAlicePub[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr char kBobPriv[] = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr char kBobPub[] = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr char kShared[] = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// A third key pair: the scalar of RFC 7748, section 5.2, and its public key.
constexpr char kThirdPriv[] = "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
constexpr char kThirdPub[] = "1c9fd88f45606d932a80c71824ae151d15d73e77de38e8e000852e614fae7019";

// A root secret shared by the two parties.
constexpr char kSecret[] = "a00f3ad98f4a29527cba5bf7e63a26c256db4448c1b1f983121b634ac15f273a";

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_KEYS_H_
