#include "internal/kelv/keys.h"

#include <utility>

#include "internal/keyfiles/check.h"
#include "internal/mu/text.h"

namespace kelv {

using keyfiles::KeyFileInfo;
using mu::Error;
using mu::Result;

namespace {

// readKey reads the key file at path for a key of key_size bytes, and
// gives the caller what the reader saw of it.
Result<keyfiles::KeyFile> readKey(const std::string& path, size_t key_size, KeyFileInfo* info) {
  auto [file, err] = keyfiles::ReadKeyFile(path, key_size);
  if (!err.ok()) {
    return {{}, err};
  }
  if (info != nullptr) {
    *info = file.info;
  }
  return {std::move(file), {}};
}

Error loadError(const char* what, const std::string& path, const Error& err) {
  return Error::New(mu::Sprintf("error loading %s from %s: %s", what, path.c_str(), err.c_str()));
}

}  // namespace

Result<Secret> LoadSecretKey(const std::string& path, KeyFileInfo* info) {
  auto [file, err] = readKey(path, RootKeySize, info);
  if (!err.ok()) {
    return {{}, err};
  }
  if (file.size != static_cast<long long>(RootKeySize)) {
    return {{},
            Error::New(mu::Sprintf("expected a %d-byte secret; loaded %lld-bytes",
                                   static_cast<int>(RootKeySize), file.size))};
  }
  return {Secret(file.bytes), {}};
}

// A file of any other length than a key's gives fewer or more bytes than
// one, which FromBytes refuses with its error.
Result<PublicKey> LoadPubDH(const std::string& path, KeyFileInfo* info) {
  auto [file, err] = readKey(path, PublicKeySize, info);
  if (!err.ok()) {
    return {{}, err};
  }
  return PublicKey::FromBytes(file.bytes);
}

Result<PrivateKey> LoadPrivDH(const std::string& path, KeyFileInfo* info) {
  auto [file, err] = readKey(path, PrivateKeySize, info);
  if (!err.ok()) {
    return {{}, err};
  }
  return PrivateKey::FromBytes(file.bytes);
}

Result<Keys> LoadKeys(const KeyFiles& files, const std::function<void(const std::string&)>& warn) {
  keyfiles::KeyFileCheck check(warn);
  Keys keys;
  keyfiles::KeyFileInfo secret_info, pub_info, priv_info;
  // warnAbout warns about the first n files, in the order loaded.
  auto warnAbout = [&](int n) {
    if (n >= 1) {
      check.File("secret key", files.secret, secret_info, true);
    }
    if (n >= 2) {
      check.File("Bob's public key", files.pub, pub_info, false);
    }
    if (n >= 3) {
      check.File("Bob's private key", files.priv, priv_info, true);
    }
  };
  auto [secret, secret_err] = LoadSecretKey(files.secret, &secret_info);
  if (!secret_err.ok()) {
    return {{}, loadError("secret key", files.secret, secret_err)};
  }
  keys.secret = std::move(secret);

  auto [pub, pub_err] = LoadPubDH(files.pub, &pub_info);
  if (!pub_err.ok()) {
    warnAbout(1);
    return {{}, loadError("Bob's public key", files.pub, pub_err)};
  }
  keys.pub = pub;

  if (files.priv.empty()) {
    warnAbout(2);
    return {std::move(keys), {}};
  }
  auto [priv, priv_err] = LoadPrivDH(files.priv, &priv_info);
  if (!priv_err.ok()) {
    warnAbout(2);
    return {{}, loadError("Bob's private key", files.priv, priv_err)};
  }
  // A private key of another pair could never read alice's first message:
  // refuse it before any connection is made. Files swapped between -pub and
  // -priv have the modes of their true roles, so their warnings would
  // mislead: the refusal comes alone.
  if (!priv.Public().Equal(keys.pub)) {
    return {{},
            Error::New(mu::Sprintf(
                "error loading Bob's private key from %s: it does not belong to Bob's public key "
                "in %s",
                files.priv.c_str(), files.pub.c_str()))};
  }
  warnAbout(3);
  keys.priv = std::move(priv);
  return {std::move(keys), {}};
}

}  // namespace kelv
