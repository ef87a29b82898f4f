/*
 * Enforces the connection caps: Admit masks the client address into a key, then checks the total
 * and per-key counts under one mutex and returns a Ticket whose destructor calls Release to undo
 * both counts. AdmitTls reserves a TLS place with an atomic increment alone, undone on refusal or
 * when the TlsPlace is destroyed.
 */
#include "admission.h"

#include <string_view>

Admission::AddressKey Admission::KeyOf(const boost::asio::ip::address& address, std::size_t ipv6Prefix) {
  if (address.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
  AddressKey key = address.to_v6().to_bytes();
  if (address.to_v6().is_v4_mapped()) return key;
  // Clears every bit from ipv6Prefix on; with a prefix of 64, bytes 8 to 15 become zero, so all
  // addresses of one /64 share a key, and a prefix of 128 or more leaves the address whole.
  for (std::size_t bit = 0; bit < key.size() * 8; ++bit)
    if (bit >= ipv6Prefix) key[bit / 8] = static_cast<unsigned char>(key[bit / 8] & ~(0x80u >> (bit % 8)));
  return key;
}

std::size_t Admission::KeyHash::operator()(const AddressKey& k) const {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

Admission::Admission(const ConnectionLimits& limits, ServiceCounters& counters)
    : limits_(limits), counters_(counters) {}

Admission::Ticket Admission::Admit(const boost::asio::ip::address& address) {
  AddressKey key = KeyOf(address, limits_.ipv6Prefix);
  {
    // The total is checked and counted under the same lock as the address, so
    // that threads admitting at once cannot pass the cap between them.
    std::lock_guard lock(mutex_);
    if (open_.load(std::memory_order_relaxed) >= limits_.maxConnections) {
      counters_.refusedOverTotal.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    std::size_t& n = perAddress_[key];
    if (n >= limits_.maxConnectionsPerAddress) {
      counters_.refusedPerAddress.fetch_add(1, std::memory_order_relaxed);
      // The lookup above inserted a zero entry; erasing it keeps refused addresses out of the map
      // (this happens when the per-address cap is zero).
      if (n == 0) perAddress_.erase(key);
      return {};
    }
    ++n;
    open_.fetch_add(1, std::memory_order_relaxed);
  }
  counters_.openConnections.fetch_add(1, std::memory_order_relaxed);
  return Ticket(this, key);
}

void Admission::Release(const AddressKey& key) {
  open_.fetch_sub(1, std::memory_order_relaxed);
  counters_.openConnections.fetch_sub(1, std::memory_order_relaxed);
  released_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  auto it = perAddress_.find(key);
  // The entry goes once its count reaches zero, so the map holds only keys with open connections.
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

Admission::Ticket::~Ticket() {
  if (owner_) owner_->Release(key_);
}

Admission::TlsPlace Admission::AdmitTls() {
  // The increment reserves the place before the comparison, so two callers at once cannot both
  // pass the cap; the refused one gives its increment back.
  if (tls_.fetch_add(1, std::memory_order_relaxed) >= limits_.maxTlsConnections) {
    tls_.fetch_sub(1, std::memory_order_relaxed);
    counters_.refusedTls.fetch_add(1, std::memory_order_relaxed);
    return TlsPlace();
  }
  return TlsPlace(this);
}

Admission::TlsPlace::~TlsPlace() {
  if (owner_) owner_->tls_.fetch_sub(1, std::memory_order_relaxed);
}
