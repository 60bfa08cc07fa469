/*
 * Connects the process to itself over TCP, dialling on a second thread while the first accepts.
 */
#include "internal/testutil/loopback.h"

#include <thread>

#include <gtest/gtest.h>

namespace testutil {

Loopback::Loopback() {
  auto [listener, err] = tcp::Listen("127.0.0.1:0");
  if (!err.ok()) {
    ADD_FAILURE() << err.text();
    return;
  }
  std::thread dial([&] {
    auto [conn, dial_err] = tcp::Dial(listener->Addr());
    EXPECT_TRUE(dial_err.ok()) << dial_err.text();
    client = std::move(conn);
  });
  auto [conn, accept_err] = listener->Accept();
  EXPECT_TRUE(accept_err.ok()) << accept_err.text();
  server = std::move(conn);
  // The thread writes client and uses listener by reference, so it must end before the constructor
  // does.
  dial.join();
}

}  // namespace testutil
