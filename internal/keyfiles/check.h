// The warnings about key files that have been read: one line for each way
// in which someone other than the caller and root could read a secret in
// them or replace what they hold.
#ifndef INTERNAL_KEYFILES_CHECK_H_
#define INTERNAL_KEYFILES_CHECK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/keyfiles/read.h"
#include "internal/keyfiles/risks.h"
#include "internal/keyfiles/walk.h"
#include "internal/mu/error.h"

namespace keyfiles {

// KeyFileCheck warns about the key files of one command, file by file, as
// the user who runs it (KeyUser::Current).
class KeyFileCheck : private FolderWalk {
 public:
  // Warn takes one line of warning, "warning: ...".
  using Warn = std::function<void(const std::string&)>;

  explicit KeyFileCheck(Warn warn);

  // File warns about the file at path, which was read (info is what the
  // reader saw of it) and what names ("secret key"); secret tells whether
  // reading it is a risk too. It warns about the file's own risks
  // (KeyFileRisks), then about those of the folders that decide what path
  // names (see FolderWalk: the file's folder and every folder above it, and
  // those along a symbolic link's target) as KeyFolderRisk says, and of the
  // links on the way as KeyLinkRisk says, nearest to the file first. Each
  // folder and link is warned about once in the life of the check. Where
  // the walk cannot go on (the file was renamed since it was read, or a
  // link of /proc names a pipe), the folders it met are all there is to
  // tell.
  void File(const char* what, const std::string& path, const KeyFileInfo& info, bool secret);

 private:
  mu::Error Folder(const std::string& name, const struct stat& st) override;
  mu::Error Link(const std::string& name, const struct stat& st, const std::string& folder,
                 const struct stat& folder_st) override;
  mu::Error Missing(int at, const std::string& part, const std::string& name) override;
  mu::Error Failed(const char* step, const std::string& name, int e) override;

  const Warn warn_;
  const KeyUser user_;
  uid_t key_owner_ = 0;  // of the file whose path is walked
  std::vector<std::string> risks_;
};

}  // namespace keyfiles

#endif  // INTERNAL_KEYFILES_CHECK_H_
