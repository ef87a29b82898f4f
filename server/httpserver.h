// The network side of timesync-server: a fixed set of threads, each with an
// event loop and a listening socket of its own on the same port (SO_REUSEPORT),
// serving every connection asynchronously (Boost.Beast's parser over Boost.Asio),
// with a deadline on every read and write and caps on what one client may hold.
#pragma once

#include <memory>
#include <string>

#include "requestlog.h"
#include "service.h"
#include "serveroptions.h"

class HttpServer {
 public:
  // Binds the address; throws OptionError (with the reason) when it cannot be
  // used, or the certificate and key cannot be loaded.
  HttpServer(const ServerOptions& options, Service& service, RequestLog& log);
  ~HttpServer();

  std::string address() const;  // "127.0.0.1:8086", the port as bound
  // Serves until SIGINT or SIGTERM.
  void Run();

  struct State;  // defined with the connections, in httpserver.cpp

 private:
  std::unique_ptr<State> state_;
};
