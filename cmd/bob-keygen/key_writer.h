// The key files of bob-keygen on disk: the folder, checked all the way up
// and made like mkdir -p, and a writer that puts a set of files into that
// one folder all together or not at all. Every file-system call that can
// leave a half-written set goes through FileOps, so that a test can make
// any one of them fail.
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
#include "internal/mu/scoped_fd.h"

namespace keygen {

// FileOps are the file-system calls of KeyWriter, each inside the folder
// that it checked (dir, a descriptor). Each returns what the system call of
// its name returns and sets errno as it does; Write writes all of data or
// fails. Every call that makes a file or changes it goes through here, so a
// test can also look at the folder after each one.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Open is openat.
  virtual int Open(int dir, const std::string& name, int flags, mode_t mode);
  // MakeTemp creates a new file in dir with the given mode (less the umask)
  // and opens it for writing; its name is name with the XXXXXX at the end
  // replaced by random letters, which it writes back into name.
  virtual int MakeTemp(int dir, std::string& name, mode_t mode);
  virtual int Fchmod(int fd, mode_t mode);
  virtual bool Write(int fd, std::span<const uint8_t> data);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  // Rename is renameat from and to names in dir.
  virtual int Rename(int dir, const std::string& from, const std::string& to);
  // Unlink is unlinkat in dir.
  virtual int Unlink(int dir, const std::string& name);
};

// SystemFileOps returns the FileOps that make the system calls.
FileOps& SystemFileOps();

// OpenKeyFolder opens the folder dir to write key files into. It goes down
// dir one part at a time as keyfiles::FolderWalk does, and refuses every
// folder that anyone but the caller and root could write to
// (keyfiles::KeyFolderRisk) before it looks up anything inside: each folder
// above dir up to "/", dir itself, and those along each symbolic link; and
// every link that a stranger could have planted in a shared folder
// (keyfiles::KeyLinkRisk) before it reads it. A missing folder is made
// there, with mode 0700 from the start whatever the umask, like mkdir -p.
// It returns dir open for reading, so that the files go into the very
// folder that was checked, whatever is renamed afterwards. The error is the
// whole message: "error creating folder a/b: mkdir a: permission denied",
// or "error writing the key files to shared/keys: key folder shared is
// owned by ...".
mu::Result<mu::ScopedFD> OpenKeyFolder(const std::string& dir);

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

  // Write opens the folder (OpenKeyFolder), and refuses before anything is
  // written: without replace, any existing entry of a file's name; with
  // it, one that a file cannot replace. It then puts every file in place,
  // each created with its mode and never readable by more than that, and
  // makes the folder's new entries durable. Every call is made inside the
  // folder opened.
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
  // The names made and backup are names in the folder.
  struct Target {
    std::string what;
    std::string name;
    std::string path;
    mode_t mode;
    std::span<const uint8_t> bytes;
    std::string made;     // a file this run created and removes on failure
    std::string backup;   // with replace, where the old file was moved aside
    bool placed = false;  // with replace, the new file is at name
  };

  mu::Error check() const;
  mu::Error writeOne(Target& t);
  mu::Error moveAside(Target& t);
  mu::Error syncFolder();
  std::string rollBack();
  // failed rolls back, and returns the error of writing t that cause
  // ended, with what the user must know of the old files.
  mu::Error failed(const Target& t, const mu::Error& cause);
  // failedAll is failed for a step that concerns all the files.
  mu::Error failedAll(const mu::Error& cause);

  std::string dir_;
  bool replace_;
  FileOps& ops_;
  mu::ScopedFD folder_;
  bool swapping_ = false;  // old files may have been replaced
  std::vector<Target> targets_;
  // Empty files made here that could not be removed (names in the folder),
  // with the error number.
  std::vector<std::pair<std::string, int>> strays_;
};

}  // namespace keygen

#endif  // CMD_BOB_KEYGEN_KEY_WRITER_H_
