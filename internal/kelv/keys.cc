#include "internal/kelv/keys.h"

#include <utility>

#include "internal/mu/mu.h"

namespace kelv {

using mu::Error;
using mu::Result;

namespace {

// warnIfExposed calls warn when a file that holds a secret may be read
// or changed by group or others, as ssh does for its keys. It is a warning,
// not a refusal: the file may sit on a filesystem that has no modes.
void warnIfExposed(const char* what, const std::string& path, unsigned perm,
                   const std::function<void(const std::string&)>& warn) {
  if ((perm & 066) != 0) {
    warn(mu::Sprintf(
        "warning: %s file %s has mode %04o: others can read or change it; it should be 0600", what,
        path.c_str(), perm));
  }
}

Error loadError(const char* what, const std::string& path, const Error& err) {
  return Error::New(mu::Sprintf("error loading %s from %s: %s", what, path.c_str(), err.c_str()));
}

}  // namespace

Result<Keys> LoadKeys(const KeyFiles& files, const std::function<void(const std::string&)>& warn) {
  Keys keys;
  unsigned perm = 0;
  auto [secret, secret_err] = LoadSecretKey(files.secret, &perm);
  if (!secret_err.ok()) {
    return {{}, loadError("secret key", files.secret, secret_err)};
  }
  warnIfExposed("secret key", files.secret, perm, warn);
  keys.secret = std::move(secret);

  auto [pub, pub_err] = LoadPubDH(files.pub);
  if (!pub_err.ok()) {
    return {{}, loadError("Bob's public key", files.pub, pub_err)};
  }
  keys.pub = pub;

  if (files.priv.empty()) {
    return {std::move(keys), {}};
  }
  auto [priv, priv_err] = LoadPrivDH(files.priv, &perm);
  if (!priv_err.ok()) {
    return {{}, loadError("Bob's private key", files.priv, priv_err)};
  }
  warnIfExposed("Bob's private key", files.priv, perm, warn);
  // A private key of another pair could never read alice's first message:
  // refuse it before any connection is made.
  if (!priv.Public().Equal(keys.pub)) {
    return {{},
            Error::New(mu::Sprintf(
                "error loading Bob's private key from %s: it does not belong to Bob's public key "
                "in %s",
                files.priv.c_str(), files.pub.c_str()))};
  }
  keys.priv = std::move(priv);
  return {std::move(keys), {}};
}

}  // namespace kelv
