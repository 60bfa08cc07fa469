// The walk along a key path that finds every folder and link on which what
// the path names depends, and JoinPath, which names a file in a folder.
#ifndef INTERNAL_KEYFILES_WALK_H_
#define INTERNAL_KEYFILES_WALK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/mu/error.h"
#include "internal/mu/scoped_fd.h"

namespace keyfiles {

// JoinPath returns name in the folder dir; an empty dir is the working
// folder.
std::string JoinPath(const std::string& dir, const std::string& name);

// FolderWalk follows a path as the system resolves it, one part at a time,
// but never lets the system follow a symbolic link: it reads each link and
// goes on along the link's target itself. So it meets every folder and
// link whose owner or writers decide what the path names: each folder that
// a part is looked up in, each link and the folders along its target, and,
// for a relative path, the working folder and every folder above it, up to
// "/". A subclass says what to do with each.
class FolderWalk {
 public:
  FolderWalk() = default;
  virtual ~FolderWalk() = default;
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Walk follows path. With whole, path names a folder, and Walk returns
  // that folder opened for reading (O_RDONLY | O_DIRECTORY); else path
  // names a file, and Walk returns the folder that holds the file (a link
  // followed to its end), opened with O_PATH. The error is the one that a
  // hook returned.
  mu::Result<mu::ScopedFD> Walk(const std::string& path, bool whole);

 protected:
  // Folder is called for each folder met, before anything is looked up in
  // it, and once only in the life of the FolderWalk. name shows the folder
  // as path writes it up to the first link; beyond a link, and above the
  // working folder, by its absolute path. An error stops the walk with it.
  virtual mu::Error Folder(const std::string& name, const struct stat& st) = 0;

  // Missing is called where the walk needs a folder and finds none: part
  // is missing in the folder at, or is neither a folder nor a link. name
  // shows it as Folder would. It may make the folder and return ok; the
  // walk then goes on into it. A part of a link's target is never made:
  // there, the walk fails with the error of open.
  virtual mu::Error Missing(int at, const std::string& part, const std::string& name) = 0;

  // Link is called for each symbolic link met, before it is read, and once
  // only in the life of the FolderWalk (the walk still follows it each
  // time): name shows the link as Folder would show it, st is the link's
  // own, and folder and folder_st show and describe the folder that holds
  // it. An error stops the walk with it.
  virtual mu::Error Link(const std::string& name, const struct stat& st, const std::string& folder,
                         const struct stat& folder_st) = 0;

  // Failed returns the error of a step of the walk ("open", "readlink")
  // that failed on name with the error number e.
  virtual mu::Error Failed(const char* step, const std::string& name, int e) = 0;

 private:
  // Place is where a walk stands and what it has left to do (in walk.cc).
  struct Place;

  // The steps of a walk. Each says in its comment what of the Place it
  // changes.
  mu::Error start(Place& p, const std::string& path);
  mu::Error up(Place& p);
  mu::Result<bool> lookUp(Place& p, const std::string& part, bool in_link, bool whole);
  mu::Error followLink(Place& p, int fd, const struct stat& st, const std::string& name);
  mu::Error makeFolder(const Place& p, const std::string& part, const std::string& name,
                       mu::ScopedFD& fd, struct stat& st);
  mu::Error enter(Place& p, mu::ScopedFD fd, const struct stat& st, const std::string& part,
                  const std::string& name);
  mu::Result<mu::ScopedFD> finish(Place& p, bool whole);

  // firstVisit tells whether the walk meets the file st for the first time.
  bool firstVisit(const struct stat& st);
  mu::Error visit(const std::string& name, const struct stat& st);
  mu::Error visitWorkingFolder(int fd, const std::string& absolute);

  std::vector<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace keyfiles

#endif  // INTERNAL_KEYFILES_WALK_H_
