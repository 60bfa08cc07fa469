// Reading one key file: its front, in memory that is wiped when it goes,
// with its size, owner and mode. The reader never reads more than one byte
// past a key, whatever the file's size or kind, and never waits for a
// writer.
#ifndef INTERNAL_KEYFILES_READ_H_
#define INTERNAL_KEYFILES_READ_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "internal/mu/error.h"
#include "internal/mu/wiped.h"

namespace keyfiles {

// KeyFileInfo is what the reader saw of the key file it opened: its owner
// and permission bits, so that the caller can warn about a key that others
// may read or change.
struct KeyFileInfo {
  uid_t uid = 0;
  unsigned perm = 0;
};

// KeyFile is what ReadKeyFile found on its way through a key file: the
// bytes read, its length (the real size of a regular file, else the number
// of bytes read), and its owner and permission bits.
struct KeyFile {
  mu::WipedBytes bytes;
  long long size = 0;
  KeyFileInfo info;
};

// ReadKeyFile reads the front of the key file at path: at most key_size + 1
// bytes, enough to tell a file that is too long, so that a huge file or an
// endless device costs nothing; a FIFO without a writer reads as empty
// instead of blocking. A failure to open or read names the step, the path
// and the system's reason ("open secret.key: no such file or directory"),
// and returns no bytes.
mu::Result<KeyFile> ReadKeyFile(const std::string& path, size_t key_size);

}  // namespace keyfiles

#endif  // INTERNAL_KEYFILES_READ_H_
