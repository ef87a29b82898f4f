// The one listening socket (bound here once, or passed by systemd) and what
// becomes of each connection it takes: accepted on the first serving thread,
// a batch at a time, and handed to the thread with the fewest connections,
// where it meets the admission caps and starts its session (or TLS start).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "serveroptions.h"
#include "servingthread.h"

class Listener {
 public:
  // Binds the options' address, or takes over the socket systemd passed; on
  // the first of `threads`. Throws OptionError (with the reason) when it
  // cannot be used.
  Listener(const ServerOptions& options, ConnectionShared& shared,
           const std::vector<std::unique_ptr<ServingThread>>& threads);

  boost::asio::ip::tcp::endpoint bound() const { return bound_; }
  // Accepts until Stop (called on the first thread).
  void Start() { Accept(); }
  void Stop();

 private:
  void Accept();
  ServingThread& LeastBusy();
  void HandOff(ServingThread& to, int fd, const boost::asio::ip::tcp::endpoint& peer);
  void Admit(ServingThread& t, Socket socket, const boost::asio::ip::tcp::endpoint& peer);

  ConnectionShared& shared_;
  const std::vector<std::unique_ptr<ServingThread>>& threads_;
  // One listening socket, accepted from on the first thread only. Each new
  // connection goes to the thread with the fewest: threads that each accepted
  // for themselves would split them as the kernel's wake-ups fall, and the
  // busier thread's clients would wait longer.
  boost::asio::ip::tcp::acceptor acceptor_;
  Timer retry_;
  boost::asio::ip::tcp::endpoint bound_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();  // the listening socket's, and so every connection's
};

// "127.0.0.1:8086", "[::1]:8086"
std::string EndpointText(const boost::asio::ip::tcp::endpoint& e);
