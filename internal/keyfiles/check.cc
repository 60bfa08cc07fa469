/*
 * Gathers the risks along a key file's path, then reports them. File starts the walk, whose
 * callbacks append to risks_ as folders and links are met, and the file's own warnings go out
 * before those gathered.
 */
#include "internal/keyfiles/check.h"

#include <errno.h>

#include <optional>
#include <utility>

namespace keyfiles {

using mu::Error;

KeyFileCheck::KeyFileCheck(Warn warn) : warn_(std::move(warn)), user_(KeyUser::Current()) {}

void KeyFileCheck::File(const char* what, const std::string& path, const KeyFileInfo& info,
                        bool secret) {
  // The walk meets the folders from "/" down; they are told from the file
  // up. Where it stops early, the file's folder is not known.
  risks_.clear();
  // Set before the walk, because Folder reads it while the walk runs.
  key_owner_ = info.uid;
  auto [folder, err] = Walk(path, false);
  std::optional<uid_t> folder_owner;
  struct stat st;
  // Asks the open folder, not its path, so a rename in between cannot change whose owner is read.
  if (err.ok() && fstat(folder.get(), &st) == 0) {
    folder_owner = st.st_uid;
  }
  for (const std::string& risk : KeyFileRisks(what, path, info, secret, folder_owner, user_)) {
    warn_("warning: " + risk);
  }
  // With a/b/secret.key, a is met before a/b, so reading backwards warns about a/b first.
  for (auto it = risks_.rbegin(); it != risks_.rend(); ++it) {
    warn_("warning: " + *it);
  }
}

Error KeyFileCheck::Folder(const std::string& name, const struct stat& st) {
  if (std::string risk = KeyFolderRisk(name, st, user_, key_owner_); !risk.empty()) {
    risks_.push_back(std::move(risk));
  }
  // A risk is no error: returning one here would end the walk before the folders nearer the file.
  return {};
}

Error KeyFileCheck::Link(const std::string& name, const struct stat& st, const std::string& folder,
                         const struct stat& folder_st) {
  if (std::string risk = KeyLinkRisk(name, st, folder, folder_st, user_); !risk.empty()) {
    risks_.push_back(std::move(risk));
  }
  return {};
}

Error KeyFileCheck::Missing(int, const std::string&, const std::string& name) {
  // The walk passes no errno here, so ENOENT is supplied; File drops the error without a warning.
  return mu::SysErr("open " + name, ENOENT);
}

Error KeyFileCheck::Failed(const char* step, const std::string& name, int e) {
  return mu::SysErr(std::string(step) + " " + name, e);
}

}  // namespace keyfiles
