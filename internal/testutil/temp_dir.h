// TempDir gives a test a folder of its own under /tmp, removed with all it
// holds when the TempDir dies, whatever modes the test left inside.
#ifndef INTERNAL_TESTUTIL_TEMP_DIR_H_
#define INTERNAL_TESTUTIL_TEMP_DIR_H_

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

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_TEMP_DIR_H_
