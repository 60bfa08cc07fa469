// TempDir gives a test a folder of its own under /tmp, removed with all it
// holds when the TempDir dies, whatever modes the test left inside; PutFile
// writes a file there, and InFolder works in it for a while.
#ifndef INTERNAL_TESTUTIL_TEMP_DIR_H_
#define INTERNAL_TESTUTIL_TEMP_DIR_H_

#include <cstdint>
#include <span>
#include <string>

namespace testutil {

class TempDir {
 public:
  // TempDir makes /tmp/PREFIX_XXXXXX; a failure fails the calling test and
  // leaves path() empty.
  explicit TempDir(const std::string& prefix = "bob_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// PutFile makes the file path, which must not exist yet, with mode 0600
// (less the umask) and b as its content; a failure fails the calling test.
void PutFile(const std::string& path, std::span<const uint8_t> b);

// InFolder makes path the working folder while it lives, and then the one
// before; a failure fails the calling test, and ok() tells whether the
// working folder is path.
class InFolder {
 public:
  explicit InFolder(const std::string& path);
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

  bool ok() const { return ok_; }

 private:
  int back_ = -1;  // the working folder before, open
  bool ok_ = false;
};

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_TEMP_DIR_H_
