// The key files that a party loads at start, for bob, alice and
// bob-keygen -fingerprint alike: the shared secret, Bob's public key and,
// for bob, Bob's private key, loaded in that order.
#ifndef INTERNAL_KELV_KEYS_H_
#define INTERNAL_KELV_KEYS_H_

#include <functional>
#include <string>

#include "internal/kelv/crypto.h"
#include "internal/mu/error.h"

namespace kelv {

// KeyFiles names the key files. An empty priv means that no private key is
// loaded (alice's side).
struct KeyFiles {
  std::string secret = "secret.key";
  std::string pub = "bob-pub.key";
  std::string priv;
};

// Keys are the loaded keys; priv is empty when no private key was loaded.
struct Keys {
  Secret secret;
  PublicKey pub;
  PrivateKey priv;
};

// LoadKeys loads the files in the order secret, public key, private key,
// each only once the one before it loaded, and checks that the private key
// belongs to the public key. The error's text is the whole message, e.g.
// "error loading secret key from secret.key: open secret.key: no such file
// or directory". For each secret file that group or others may read or
// change, warn is called with one line of warning as soon as it is loaded.
mu::Result<Keys> LoadKeys(const KeyFiles& files,
                          const std::function<void(const std::string&)>& warn);

}  // namespace kelv

#endif  // INTERNAL_KELV_KEYS_H_
