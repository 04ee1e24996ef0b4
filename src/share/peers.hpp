#pragma once
// Which devices may reach the sharing server: those of the local network. That
// is loopback, the private, link-local and unique-local ranges, the shared
// address space 100.64.0.0/10 (carrier-grade NAT, overlay networks), and every
// address on the same subnet as one of this machine's own interface addresses,
// so that a network numbered outside the private ranges works too. Everything
// else (the internet) is refused with a short page that says why.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace tovimar::share {

namespace ip = boost::asio::ip;

// The fixed ranges above (IPv4-mapped IPv6 addresses by their IPv4 form).
bool is_local_network_peer(const ip::address& a);

// One interface's network: its address and prefix length.
struct Subnet {
  ip::address address;
  unsigned prefix = 0;
  bool contains(const ip::address& a) const;
};

// The subnets of this machine's interfaces that are up. A prefix shorter than
// /16 (IPv4) or /48 (IPv6) is no local network and is left out.
std::vector<Subnet> interface_subnets();

// The fixed ranges, then the interface subnets (read again at most every few seconds).
class PeerFilter {
 public:
  using Clock = std::chrono::steady_clock;
  PeerFilter() = default;
  // With fixed subnets instead of the machine's own (tests).
  explicit PeerFilter(std::vector<Subnet> subnets) : subnets_(std::move(subnets)), fixed_(true) {}
  bool admits(const ip::address& a);

 private:
  std::mutex mutex_;
  std::vector<Subnet> subnets_;
  std::optional<Clock::time_point> read_at_;
  bool fixed_ = false;
};

// Whether a refusal of this address is logged now: at most once a minute per address.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds every{60};
  static constexpr std::size_t prune_above = 4096;
  bool due(const ip::address& a, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

// The page that a refused device sees (HTML, English).
std::string_view refusal_page();

// The local address that routes to the local network, if any and if the filter
// admits it: an address whose page would refuse its own network is never shown.
std::optional<ip::address_v4> lan_address(PeerFilter& filter);

}  // namespace tovimar::share
