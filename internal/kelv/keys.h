// The key files that a party loads at start, for bob, bob-connect and
// bob-keygen -fingerprint alike: the shared secret, Bob's public key and,
// for bob, Bob's private key, loaded in that order, each read by keyfiles
// and turned into a key here; and the default names of the files.
#ifndef INTERNAL_KELV_KEYS_H_
#define INTERNAL_KELV_KEYS_H_

#include <functional>
#include <string>

#include "internal/kelv/crypto.h"
#include "internal/keyfiles/read.h"
#include "internal/mu/error.h"

namespace kelv {

// The default names of the key files, as bob-keygen writes them.
inline constexpr char kSecretFileName[] = "secret.key";
inline constexpr char kPubFileName[] = "bob-pub.key";
inline constexpr char kPrivFileName[] = "bob-priv.key";

// KeyFiles names the key files. An empty priv means that no private key is
// loaded (alice's side).
struct KeyFiles {
  std::string secret = kSecretFileName;
  std::string pub = kPubFileName;
  std::string priv;
};

// The loaders read a key file with keyfiles::ReadKeyFile, so they read at
// most 33 bytes of it, whatever its size or kind; the length in an error is
// the real size of a regular file. Failures to open or read name the step,
// the path and the system's reason ("open secret.key: no such file or
// directory"). When info is given, it receives the owner and mode of the
// file read.
//
// LoadSecretKey reads a 32-byte shared secret from path.
mu::Result<Secret> LoadSecretKey(const std::string& path, keyfiles::KeyFileInfo* info = nullptr);
// LoadPubDH reads a raw 32-byte X25519 public key from path.
mu::Result<PublicKey> LoadPubDH(const std::string& path, keyfiles::KeyFileInfo* info = nullptr);
// LoadPrivDH reads a raw 32-byte X25519 private key from path.
mu::Result<PrivateKey> LoadPrivDH(const std::string& path, keyfiles::KeyFileInfo* info = nullptr);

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
// or directory".
//
// Once the files are loaded, warn is called with one line of warning for
// each way in which someone other than the caller and root could read a
// secret in them or replace what they hold, file by file in the order of
// loading, as keyfiles::KeyFileCheck says. When a later file fails to
// load, the files before it are warned about first. When the private key
// does not belong to the public key, the error is all there is: a file in
// the wrong role would be warned about for the wrong reasons.
mu::Result<Keys> LoadKeys(const KeyFiles& files,
                          const std::function<void(const std::string&)>& warn);

}  // namespace kelv

#endif  // INTERNAL_KELV_KEYS_H_
