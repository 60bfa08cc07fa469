// The key files of bob-keygen on disk: the folder made like mkdir -p, and a
// writer that puts a set of files in one folder all together or not at all.
// Every file-system call that can leave a half-written set goes through
// FileOps, so that a test can make any one of them fail.
#ifndef CMD_BOB_KEYGEN_KEY_WRITER_H_
#define CMD_BOB_KEYGEN_KEY_WRITER_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/mu/error.h"

namespace keygen {

// FileOps are the file-system calls of KeyWriter. Each returns what the
// system call of its name returns and sets errno as it does; Write writes
// all of data or fails.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode);
  // MakeTemp is mkostemp: it replaces the XXXXXX at the end of path.
  virtual int MakeTemp(std::string& path, int flags);
  virtual int Fchmod(int fd, mode_t mode);
  virtual bool Write(int fd, std::span<const uint8_t> data);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
  virtual int Unlink(const std::string& path);
};

// SystemFileOps returns the FileOps that make the system calls.
FileOps& SystemFileOps();

// JoinPath returns name in the folder dir; an empty dir is the working
// folder.
std::string JoinPath(const std::string& dir, const std::string& name);

// MakeFolder creates dir and every missing parent with mode 0700, whatever
// the umask, like mkdir -p; an existing folder is left as it is. The error
// names the step and the part that failed ("error creating folder a/b:
// mkdir a: permission denied").
mu::Error MakeFolder(const std::string& dir);

// KeyWriter writes a set of files into one folder: all of them, or none.
class KeyWriter {
 public:
  // Without replace, an existing file is an error; with it, the old files
  // are replaced together.
  KeyWriter(std::string dir, bool replace, FileOps& ops = SystemFileOps());
  KeyWriter(const KeyWriter&) = delete;
  KeyWriter& operator=(const KeyWriter&) = delete;

  // Add adds the file name with the given content and mode; what names it
  // in errors ("secret key"). bytes must stay valid until Write returns.
  void Add(std::string what, const std::string& name, mode_t mode, std::span<const uint8_t> bytes);

  // Write first refuses, before anything is written: a folder that anyone
  // but the caller and root could write to (see kelv::KeyFolderRisk);
  // without replace, any existing entry of a file's name; with it, one that
  // a file cannot replace. It then puts every file in place and makes the
  // folder's new entries durable.
  //
  // On failure it undoes what it did: every replaced file gets its old
  // content back, every file it made is removed. The error names the file,
  // the step, the path and the system's reason, and ends with what the user
  // must know of the old files: "error writing Bob's public key to
  // keys/bob-pub.key: replace keys/bob-pub.key: operation not permitted; no
  // key file was changed", or where an old file that could not be put back
  // is kept. After success, an old file or an empty temporary file that
  // could not be removed is named through warn.
  mu::Error Write(const std::function<void(const std::string&)>& warn);

  // Paths returns the path of each file, one a line, in the order added.
  std::string Paths() const;

 private:
  struct Target {
    std::string what;
    std::string name;
    std::string path;
    mode_t mode;
    std::span<const uint8_t> bytes;
    std::string made;     // a file this run created and removes on failure
    std::string backup;   // with replace, where the old file was moved aside
    bool placed = false;  // with replace, the new file is at path
  };

  mu::Error check() const;
  mu::Error writeOne(Target& t);
  mu::Error moveAside(Target& t);
  mu::Error syncFolder();
  std::string rollBack();
  mu::Error failed(const Target& t, const std::string& reason);
  mu::Error failedAll(const std::string& reason);

  std::string dir_;
  bool replace_;
  FileOps& ops_;
  bool swapping_ = false;  // old files may have been replaced
  std::vector<Target> targets_;
  // Empty files made here that could not be removed, with the error number.
  std::vector<std::pair<std::string, int>> strays_;
};

}  // namespace keygen

#endif  // CMD_BOB_KEYGEN_KEY_WRITER_H_
