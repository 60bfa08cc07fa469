// The key files that a party loads at start, for bob, bob-connect and
// bob-keygen -fingerprint alike: the shared secret, Bob's public key and,
// for bob, Bob's private key, loaded in that order. Also the default names
// of the files, and the test of whether anyone but their user could replace
// them.
#ifndef INTERNAL_KELV_KEYS_H_
#define INTERNAL_KELV_KEYS_H_

#include <functional>
#include <string>

#include "internal/kelv/crypto.h"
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
// As soon as a file is loaded, warn is called with one line of warning for
// each way in which someone other than the caller and root could read a
// secret in it or replace what it holds: the file belongs to another user;
// group or others may read or change the secret or the private key, or
// change the public key; or the file's folder belongs to another user, or
// group or others may write to it and it is not sticky (said once for each
// folder). Each line names the file, its owner and mode, who could do what,
// and the command that fixes it.
mu::Result<Keys> LoadKeys(const KeyFiles& files,
                          const std::function<void(const std::string&)>& warn);

// KeyFolderRisk tells whether anyone but the caller and root could replace
// files in the folder dir: its owner, when that is another user, or group
// and others, when they may write to it and it is not sticky. It returns
// one sentence that names the folder, its owner and mode, who could replace
// the key files and the command that fixes it ("key folder keys is owned by
// nobody (uid 65534) and has mode 0755: that user can replace the key files
// in it; fix: chown root keys"), or "" when nobody else could. The error is
// set when the folder cannot be examined.
mu::Result<std::string> KeyFolderRisk(const std::string& dir);

}  // namespace kelv

#endif  // INTERNAL_KELV_KEYS_H_
