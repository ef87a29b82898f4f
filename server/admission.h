// Who may hold a connection: the caps on open connections, on connections from
// one client address (IPv6 clients counted by prefix, since one host commonly
// holds a whole /64), and on connections that have begun TLS.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "servercounters.h"
#include "serveroptions.h"

class Admission {
 public:
  // IPv4 (also as an IPv4-mapped IPv6 address) keeps all of its 32 bits; IPv6
  // keeps its first `ipv6Prefix` bits.
  using AddressKey = std::array<unsigned char, 16>;
  static AddressKey KeyOf(const boost::asio::ip::address& address, std::size_t ipv6Prefix);

  Admission(const ConnectionLimits& limits, ServiceCounters& counters);

  // A connection's place under the caps; given back when it goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : owner_(other.owner_), key_(other.key_) { other.owner_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Admission;
    Ticket(Admission* owner, const AddressKey& key) : owner_(owner), key_(key) {}
    Admission* owner_ = nullptr;
    AddressKey key_{};
  };

  // A place among the TLS connections.
  class TlsPlace {
   public:
    TlsPlace() = default;
    TlsPlace(TlsPlace&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    TlsPlace& operator=(TlsPlace&&) = delete;
    ~TlsPlace();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Admission;
    explicit TlsPlace(Admission* owner) : owner_(owner) {}
    Admission* owner_ = nullptr;
  };

  // An empty ticket (counted as a refusal) when a cap is full.
  Ticket Admit(const boost::asio::ip::address& address);
  TlsPlace AdmitTls();

  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  // Connections given back since the start: memory may be returned after a burst.
  std::uint64_t released() const { return released_.load(std::memory_order_relaxed); }

 private:
  struct KeyHash {
    std::size_t operator()(const AddressKey& k) const;
  };
  void Release(const AddressKey& key);

  const ConnectionLimits limits_;
  ServiceCounters& counters_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> tls_{0};
  std::atomic<std::uint64_t> released_{0};
  std::mutex mutex_;
  std::unordered_map<AddressKey, std::size_t, KeyHash> perAddress_;
};
