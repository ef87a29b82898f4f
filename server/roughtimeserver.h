// timesync-server's Roughtime side (RFC 10049), apart from the HTTP one: a UDP
// socket read by a thread of its own in batches (recvmmsg), every request of a
// batch answered under one signed Merkle root (sendmmsg), and TCP on the same
// port, each connection framed by the packet's own length, with a deadline on
// every read and write and a cap on how many are held. It shares with HTTP
// only the clock state, the options and the counters.
//
// Nothing is ever sent for a request it does not answer: one that is smaller
// than 1024 bytes (an answer could then be larger than what it came in), one
// that breaks the format, names another server's key, offers no version of
// ours, or comes while this machine's clock is not synchronized. Each is
// counted by its reason.
#pragma once

#include <memory>
#include <string>

#include "clocksync.h"
#include "roughtimecounters.h"
#include "roughtimekey.h"
#include "serveroptions.h"

class RoughtimeServer {
 public:
  // Binds options.roughtime's address (UDP and TCP, the same port) or takes
  // the sockets systemd passed; throws OptionError when it cannot.
  RoughtimeServer(const ServerOptions& options, roughtimekey::Delegator& delegator, RoughtimeCounters& counters,
                  ClockSyncReader clockSync = ReadKernelClockSync);
  ~RoughtimeServer();  // stops first
  RoughtimeServer(const RoughtimeServer&) = delete;
  RoughtimeServer& operator=(const RoughtimeServer&) = delete;

  std::string address() const;  // "127.0.0.1:2002", the port as bound
  void Start();                 // its threads
  void Stop();                  // ends them; connections still open are closed

  struct State;

 private:
  std::unique_ptr<State> state_;
};
