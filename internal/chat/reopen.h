// Private open file descriptions of shared descriptors. Standard input and
// output are often one open file shared with other programs (a shell's
// terminal, a pipeline's pipe): its file status flags belong to all of them,
// so this program must not set O_NONBLOCK on it. It opens the same file
// again instead, for itself.
#ifndef INTERNAL_CHAT_REOPEN_H_
#define INTERNAL_CHAT_REOPEN_H_

#include "internal/mu/scoped_fd.h"

namespace chat {

// ReopenPrivate opens the file of fd again through /proc/self/fd, with the
// access mode access (O_RDONLY or O_WRONLY) and O_NONBLOCK, as a new open
// file description of this process's own. It holds none when fd is not
// open for that access (opening it anew would make this process a reader
// or writer of a file it was not given as one), when fd is a
// pseudo-terminal master (whose reopening makes a new pseudo-terminal), or
// when what was opened is not the same file.
mu::ScopedFD ReopenPrivate(int fd, int access);

}  // namespace chat

#endif  // INTERNAL_CHAT_REOPEN_H_
