// The network side of timesync-server, in the shape of Boost.Beast's own
// asynchronous servers: a fixed set of threads, each with an event loop
// (servingthread.h); one listening socket, accepted from on the first thread,
// each connection handed to the thread with the fewest (listener.h); one
// session per connection over Beast's stream or its TLS stream (session.h,
// tls.h), a deadline on every read and write, and caps on what one client may
// hold (admission.h). What is answered comes from a Responder (responder.h).
#pragma once

#include <memory>
#include <string>

#include "requestlog.h"
#include "responder.h"
#include "serveroptions.h"

class HttpServer {
 public:
  // Binds the address; throws OptionError (with the reason) when it cannot be
  // used, or the certificate and key cannot be loaded.
  HttpServer(const ServerOptions& options, Responder& responder, RequestLog& log);
  ~HttpServer();

  std::string address() const;  // "127.0.0.1:8086", the port as bound
  // Serves until SIGINT or SIGTERM, then lets the answers in flight finish
  // (within --shutdown-grace).
  void Run();

  struct State;  // defined in httpserver.cpp

 private:
  std::unique_ptr<State> state_;
};
