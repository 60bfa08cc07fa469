/*
 * Gives tests temporary folders, files and a changed working folder, with destructors that remove
 * the folder or go back to the old one.
 */
#include "internal/testutil/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace testutil {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl;
    return;
  }
  // The path is set only on success, so that the destructor of a failed TempDir removes nothing.
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) {
    return;
  }
  // A folder that a test closed to its owner could not be emptied by a
  // user who is not root: open each one first.
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the second test keeps a link from changing the mode of a
    // folder outside. A folder is opened here before increment descends into it.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void PutFile(const std::string& path, std::span<const uint8_t> b) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  const ssize_t n = write(fd, b.data(), b.size());
  // The descriptor is closed before the check, since a failed ASSERT returns at once.
  close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(b.size())) << path;
}

InFolder::InFolder(const std::string& path) {
  // An open descriptor leads back even if the old folder is renamed meanwhile; O_PATH needs no
  // read permission on it.
  back_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(back_, 0);
  ok_ = back_ >= 0 && chdir(path.c_str()) == 0;
  EXPECT_TRUE(ok_) << "chdir " << path;
}

InFolder::~InFolder() {
  if (back_ >= 0) {
    EXPECT_EQ(fchdir(back_), 0);
    close(back_);
  }
}

}  // namespace testutil
