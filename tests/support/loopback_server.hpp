#pragma once
// Starts an HTTP server core on 127.0.0.1 with a port the system picks.
#include <cstdint>
#include <stdexcept>

#include "app/app.hpp"
#include "net/server.hpp"

namespace tovimar::test {

inline std::uint16_t start_loopback_server(Runtime& runtime, http::Handler handler, http::ServerLimits limits = {}) {
  auto acceptor = http::listen_tcp(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  if (!acceptor) throw std::runtime_error("listen failed: " + acceptor.error().message());
  auto port = acceptor->local_endpoint().port();
  asio::co_spawn(runtime.executor(), http::serve(std::move(*acceptor), std::move(handler), limits), asio::detached);
  return port;
}

}  // namespace tovimar::test
