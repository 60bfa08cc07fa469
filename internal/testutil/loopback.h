// Loopback gives a test both ends of a real TCP connection on 127.0.0.1.
#ifndef INTERNAL_TESTUTIL_LOOPBACK_H_
#define INTERNAL_TESTUTIL_LOOPBACK_H_

#include <memory>

#include "internal/tcp/tcp.h"

namespace testutil {

// Loopback is a connected pair: client dialled server's listener. A failure
// to connect fails the test and leaves the ends null.
struct Loopback {
  Loopback();
  std::unique_ptr<tcp::Conn> server;
  std::unique_ptr<tcp::Conn> client;
};

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_LOOPBACK_H_
