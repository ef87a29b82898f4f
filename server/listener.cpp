#include "listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "session.h"
#include "tls.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// After accept() fails for lack of descriptors or memory, the next try waits this.
constexpr auto AcceptRetry = std::chrono::milliseconds(50);

// The most connections one pass takes before the listening thread, which also
// serves connections, turns to them again: enough that a crowd of thousands is
// in within a few passes, few enough that the descriptors taken and not yet
// admitted (each is counted against the caps on its own thread) stay bounded.
constexpr int AcceptPass = 1024;

// Asio keeps the record it makes for each socket of a loop when the socket
// closes, and reuses it for the next one. Made one per new connection, the
// records lie between the connections' own allocations and keep their pages
// resident when they close (malloc_trim returns only whole free pages), so a
// thread makes them in blocks, ahead of its connections. A block briefly holds
// as many descriptors, within the spare ones the connection cap leaves.
constexpr std::size_t SocketRecordBlock = 64;

// Sockets opened together and closed: their records stay with the thread's loop.
void MakeSocketRecords(ServingThread& thread, const boost::asio::ip::tcp& protocol) {
  std::vector<Socket> block;
  block.reserve(SocketRecordBlock);
  for (std::size_t i = 0; i < SocketRecordBlock; ++i) {
    error_code ec;
    block.emplace_back(thread.io.get_executor()).open(protocol, ec);
    if (ec) break;  // out of descriptors: fewer this time
    ++thread.socketRecords;
  }
}

std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string EndpointText(const tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

Listener::Listener(const ServerOptions& options, ConnectionShared& shared,
                   const std::vector<std::unique_ptr<ServingThread>>& threads)
    : shared_(shared), threads_(threads), acceptor_(threads.front()->io), retry_(threads.front()->io.get_executor()) {
  if (options.passedSocket >= 0) {
    // Bound and listening already (socket activation): only taken over.
    try {
      sockaddr_storage local{};
      socklen_t size = sizeof local;
      if (::getsockname(options.passedSocket, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        throw boost::system::system_error(error_code(errno, boost::system::system_category()));
      acceptor_.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), options.passedSocket);
    } catch (const boost::system::system_error& e) {
      throw OptionError("cannot serve the socket systemd passed: " + e.code().message());
    }
  } else {
    const std::string where = HostPort(options.host, options.port);
    error_code ec;
    asio::io_context resolving;
    tcp::resolver resolver(resolving);
    auto found = resolver.resolve(options.host, std::to_string(options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) throw OptionError("cannot listen on " + where + ": address not available");
    tcp::endpoint at = found.begin()->endpoint();
    // One listening socket, bound once and without SO_REUSEPORT, so that a second
    // instance on the port always fails.
    try {
      acceptor_.open(at.protocol());
      acceptor_.set_option(asio::socket_base::reuse_address(true));
      if (at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
      acceptor_.bind(at);
      acceptor_.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
      throw OptionError("cannot listen on " + where + ": " +
                        (e.code() == asio::error::address_in_use ? std::string("address already in use")
                                                                 : e.code().message()));
    }
  }
  // The listening thread takes connections until none is waiting.
  acceptor_.non_blocking(true);
  bound_ = acceptor_.local_endpoint();
  protocol_ = bound_.protocol();
}

// The listening thread waits until a connection is pending, then takes the
// backlog until accept4 finds none waiting, or AcceptPass of them: a small
// batch per pass of a busy loop would leave a crowd of new clients waiting
// (1,000 connecting at once took over a second). Each connection still goes to the thread with the
// fewest at that moment, its own count raised as it is handed over, so a
// crowd is spread over the threads as evenly as one at a time. It takes plain
// descriptors, already non-blocking: each becomes a socket on its own thread,
// whose loop is the only one that ever touches it.
void Listener::Accept() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    bool wait = !!ec;
    for (int taken = 0; !wait && taken < AcceptPass;) {
      // The peer's address comes with the connection (no getpeername for it).
      tcp::endpoint peer;
      socklen_t size = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(acceptor_.native_handle(), peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0 && size > peer.capacity()) {
        ::close(fd);  // not an address of the listening socket's family
      } else if (fd >= 0) {
        peer.resize(size);
        HandOff(LeastBusy(), fd, peer);
        ++taken;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != ECONNABORTED && errno != EINTR && errno != EPROTO && errno != EPERM) {
        // Out of descriptors or memory: the pending connection waits in the
        // backlog; try again shortly rather than spin.
        wait = true;
      }
    }
    if (!wait) return Accept();
    retry_.expires_after(AcceptRetry);
    retry_.async_wait([this](error_code e) {
      if (!e) Accept();
    });
  });
}

void Listener::Stop() {
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

void Listener::HandOff(ServingThread& to, int fd, const tcp::endpoint& peer) {
  to.connections.fetch_add(1, std::memory_order_relaxed);
  asio::post(to.io, [this, &to, fd, peer] {
    to.connections.fetch_sub(1, std::memory_order_relaxed);
    error_code ec;
    if (to.connections.load(std::memory_order_relaxed) + 1 > to.socketRecords) MakeSocketRecords(to, protocol_);
    Socket socket(to.io.get_executor());
    // A connection taken as the stop began is not served.
    if (!shared_.stopping.load(std::memory_order_relaxed)) socket.assign(protocol_, fd, ec);
    if (!socket.is_open()) {
      ::close(fd);
      return;
    }
    Admit(to, std::move(socket), peer);
  });
}

ServingThread& Listener::LeastBusy() {
  ServingThread* best = threads_.front().get();
  for (auto& t : threads_)
    if (t->connections.load(std::memory_order_relaxed) < best->connections.load(std::memory_order_relaxed))
      best = t.get();
  return *best;
}

void Listener::Admit(ServingThread& t, Socket socket, const tcp::endpoint& peer) {
  error_code ec;
  Admission::Ticket ticket = shared_.admission.Admit(peer.address());
  if (!ticket) return;  // the socket closes as it goes
  socket.set_option(tcp::no_delay(true), ec);
  if (shared_.tls) {
    StartTls(t, std::move(ticket), std::move(socket), EndpointText(peer));
  } else {
    StartPlainSession(t, std::move(ticket), std::move(socket), EndpointText(peer));
  }
}
