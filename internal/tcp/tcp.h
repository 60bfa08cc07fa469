// TCP listener and connection for the conversation: listening on a
// "[host]:port" text, accepting and dialing one peer, and reads and writes
// whose failures read like "read tcp 127.0.0.1:P->127.0.0.1:Q: read:
// connection reset by peer".
#ifndef INTERNAL_TCP_TCP_H_
#define INTERNAL_TCP_TCP_H_

#include <memory>
#include <span>
#include <string>

#include "internal/kelv/base.h"
#include "internal/kelv/stream.h"

namespace tcp {

using kelv::Error;
using kelv::Result;

// Conn is one established TCP connection. One thread may read while another
// writes; neither raises SIGPIPE.
class Conn : public kelv::ByteSource, public kelv::ByteSink {
 public:
  explicit Conn(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> msg, bool more) override;

  // LocalAddr and RemoteAddr print as host:port, IPv6 hosts in brackets.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }
  int fd() const { return fd_; }
  void Close();

 private:
  int fd_;
  std::string local_;
  std::string remote_;
};

// Listener is a listening TCP socket.
class Listener {
 public:
  explicit Listener(int fd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Addr is the bound address, as "127.0.0.1:P" or "[::]:P".
  const std::string& Addr() const { return addr_; }
  // Accept waits for one connection, riding out interrupted waits and peers
  // that gave up before they were accepted. The connection has TCP_NODELAY
  // and keep-alive (15 s idle, 15 s interval).
  Result<std::unique_ptr<Conn>> Accept();
  void Close();

 private:
  int fd_;
  std::string addr_;
};

// Listen opens a listener on hostport ("[host]:port"). Errors read
// "listen tcp 127.0.0.1:P: bind: address already in use" or
// "listen tcp: address 127.0.0.1: missing port in address" and the like.
Result<std::unique_ptr<Listener>> Listen(const std::string& hostport);

// Dial connects to hostport. Errors read "dial tcp 127.0.0.1:P: connect:
// connection refused" and the like.
Result<std::unique_ptr<Conn>> Dial(const std::string& hostport);

}  // namespace tcp

#endif  // INTERNAL_TCP_TCP_H_
