// TCP listener and connection for the conversation: listening on a
// "[host]:port" text, accepting and dialing one peer, and reads and writes
// whose failures read like "read tcp 127.0.0.1:P->127.0.0.1:Q: read:
// connection reset by peer".
#ifndef INTERNAL_TCP_TCP_H_
#define INTERNAL_TCP_TCP_H_

#include <memory>
#include <span>
#include <string>

#include "internal/mu/bytes.h"
#include "internal/mu/error.h"

namespace tcp {

// Conn is one established TCP connection; it owns its socket. A write to a
// vanished peer is an error, never SIGPIPE. Read waits for bytes; a caller
// that must not wait reads only when poll(2) says that the socket is
// readable. After Close, reads and writes fail with "use of closed network
// connection".
class Conn : public mu::ByteSource, public mu::ByteSink {
 public:
  // Conn takes over the connected socket fd.
  explicit Conn(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Read returns what one receive gives (at least 1 byte), 0 at the peer's
  // clean end, or an error like "read tcp L->R: read: connection reset by
  // peer", with the local address first.
  // REQUIRES: !buf.empty()
  mu::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Write sends all of msg, holding it back while more says that another
  // message follows at once. Errors read "write tcp L->R: write: broken pipe"
  // and the like. An empty msg sends nothing.
  mu::Error Write(std::span<const uint8_t> msg, bool more) override;
  // TryWrite sends what of msg the socket takes now, without waiting, and
  // returns the number of bytes sent: fewer than msg.size(), even 0, when
  // the socket's send buffer is full. Errors read like Write's.
  mu::Result<size_t> TryWrite(std::span<const uint8_t> msg, bool more);

  // LocalAddr and RemoteAddr print as host:port, IPv6 hosts in brackets.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }
  int fd() const { return fd_; }
  // Close closes the socket; closing again does nothing.
  void Close();
  // CloseWrite ends this side's sending, so that the peer sees a clean end
  // after what was sent; the peer may still send, and reads go on.
  void CloseWrite();
  // Discard reads and drops what the socket holds now, without waiting. It
  // returns the number of bytes dropped, kNothingYet when none was there, 0
  // at the peer's clean end, or the read error.
  mu::Result<size_t> Discard();

 private:
  friend class Listener;
  friend mu::Result<std::unique_ptr<Conn>> Dial(const std::string& hostport);

  // The peer address comes from accept or connect, so it is known even when
  // the peer is gone by the time the connection is wrapped.
  Conn(int fd, std::string remote);
  mu::Error opError(const char* op, const std::string& cause) const;
  // send sends msg with flags until all of it is sent or, with
  // MSG_DONTWAIT, the socket is full; it returns the bytes sent.
  mu::Result<size_t> send(std::span<const uint8_t> msg, int flags);

  int fd_;  // -1 once closed
  std::string local_;
  std::string remote_;
};

// Listener is a listening TCP socket; it owns the socket.
class Listener {
 public:
  // Listener takes over the bound, listening socket fd.
  explicit Listener(int fd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Addr is the bound address, as "127.0.0.1:P" or "[::]:P".
  const std::string& Addr() const { return addr_; }
  // Accept waits for one connection, riding out interrupted waits and peers
  // that gave up before they were accepted. The connection has TCP_NODELAY
  // and keep-alive (15 s idle, 15 s interval). Errors read "accept tcp
  // 127.0.0.1:P: accept4: too many open files" and the like.
  mu::Result<std::unique_ptr<Conn>> Accept();
  // Close closes the socket; closing again does nothing.
  void Close();

 private:
  int fd_;
  std::string addr_;
};

// Listen opens a listener on hostport ("[host]:port"; an empty text is ":").
// The host may be
// omitted, an IPv4 address, a bracketed IPv6 address (with an optional
// %zone) or a name, of whose addresses the first IPv4 one is bound. An
// omitted or unspecified host listens on all addresses of both families
// ("[::]:P"). The port is a number (empty is 0, which picks a free port) or
// a service name. Errors read
// "listen tcp 127.0.0.1:P: bind: address already in use",
// "listen tcp: address 127.0.0.1: missing port in address",
// "listen tcp: lookup tcp/nosuchsvc: unknown port",
// "listen tcp: lookup NAME: no such host" and the like.
mu::Result<std::unique_ptr<Listener>> Listen(const std::string& hostport);

// Dial connects to hostport, read like Listen's; an omitted host is this
// machine. The addresses of a name are tried in order. The connection has
// the options of an accepted one. Errors read "dial tcp 127.0.0.1:P: connect:
// connection refused" and the like.
mu::Result<std::unique_ptr<Conn>> Dial(const std::string& hostport);

}  // namespace tcp

#endif  // INTERNAL_TCP_TCP_H_
