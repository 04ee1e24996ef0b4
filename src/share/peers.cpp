/*
 * Decides by address whether a device may reach the sharing server, and finds the address under
 * which other devices can open it. PeerFilter::admits tries the fixed ranges first and then the
 * subnets read from the interfaces, which it keeps for a few seconds. RefusalLog stores a time per
 * refused address, so a device that keeps asking does not fill the log. lan_address takes the
 * local end of a route and passes it through the same filter. The filter and the log each guard
 * their changing state with their own mutex.
 */
#include "share/peers.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tovimar::share {

namespace {

constexpr auto reread_every = std::chrono::seconds(5);

// An IPv4-mapped IPv6 address by its IPv4 form; every other address as it is.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Compares the leading bits byte by byte and masks the last partial one. For /20 the first two
// bytes use the mask 0xFF and the third, with 4 bits left, uses 0xF0. A prefix of 0 matches
// everything.
template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    unsigned bits = std::min(prefix, 8u);
    auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

template <std::size_t N>
unsigned prefix_of(const unsigned char* mask) {
  unsigned n = 0;
  for (std::size_t i = 0; i < N; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(mask[i] >> bit & 1)) return n;
      ++n;
    }
  }
  return n;
}

}  // namespace

bool is_local_network_peer(const ip::address& address) {
  const ip::address a = plain(address);
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    auto b = v6.to_bytes();
    return v6.is_loopback() || v6.is_link_local() || (b[0] & 0xFE) == 0xFC;
  }
  auto b = a.to_v4().to_bytes();
  // The masks cover ranges that end inside a byte: 172.31 passes because 31 & 0xF0 is 16, and
  // 172.32 does not; 100.127 passes because 127 & 0xC0 is 64, and 100.128 does not.
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
}

bool Subnet::contains(const ip::address& other) const {
  const ip::address a = plain(other);
  if (a.is_v4() != address.is_v4()) return false;
  if (a.is_v4()) return same_prefix(a.to_v4().to_bytes(), address.to_v4().to_bytes(), prefix);
  return same_prefix(a.to_v6().to_bytes(), address.to_v6().to_bytes(), prefix);
}

std::vector<Subnet> interface_subnets() {
  std::vector<Subnet> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      ip::address_v4::bytes_type bytes;
      // The system keeps these addresses in network byte order, which is also the order of
      // bytes_type, so the bytes are copied without a swap.
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      unsigned prefix =
          prefix_of<4>(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr));
      if (prefix >= 16) out.push_back({ip::address_v4(bytes), prefix});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      unsigned prefix = prefix_of<16>(
          reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr));
      if (prefix >= 48) out.push_back({ip::address_v6(bytes), prefix});
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool PeerFilter::admits(const ip::address& a) {
  if (is_local_network_peer(a)) return true;
  std::lock_guard l(mutex_);
  if (!fixed_) {
    const auto now = Clock::now();
    // An empty read_at_ forces the first read. A failed read gives an empty list, which stands
    // until the next one is due.
    if (!read_at_ || now - *read_at_ >= reread_every) {
      subnets_ = interface_subnets();
      read_at_ = now;
    }
  }
  return std::any_of(subnets_.begin(), subnets_.end(), [&](const Subnet& s) { return s.contains(a); });
}

bool RefusalLog::due(const ip::address& a, Clock::time_point now) {
  const std::string key = plain(a).to_string();
  std::lock_guard l(mutex_);
  if (last_.size() > prune_above) std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= every; });
  auto [it, inserted] = last_.try_emplace(key, now);
  if (inserted) return true;
  // A refusal within the minute leaves the stored time alone, so of refusals at 0, 30 and 60
  // seconds the first and the last are logged.
  if (now - it->second < every) return false;
  it->second = now;
  return true;
}

std::string_view refusal_page() {
  return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>Tovimar Share</title></head>
<body style="font-family:system-ui,sans-serif;max-width:36em;margin:12vh auto;padding:0 1em;line-height:1.5">
<h1 style="font-size:1.3em">This device cannot open the shared library</h1>
<p>Tovimar shares its library only with devices on the same local network as the computer it runs on.
This device's address is outside that network.</p>
<p>Connect this device to the same Wi-Fi or wired network as that computer and open the address again.</p>
</body></html>
)";
}

std::optional<ip::address_v4> lan_address(PeerFilter& filter) {
  boost::asio::io_context io;
  ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  sock.bind({ip::address_v4::any(), 0}, ec);
  if (ec) return std::nullopt;
  // Connecting a UDP socket sends no packet. It makes the system choose a route, and with it the
  // local address read below, so the target need not exist.
  sock.connect({ip::make_address_v4("192.168.0.1"), 9}, ec);
  if (ec) {
    ec.clear();
    sock.connect({ip::make_address_v4("10.0.0.1"), 9}, ec);
    if (ec) return std::nullopt;
  }
  auto local = sock.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  auto a = local.address().to_v4();
  if (a.is_unspecified() || a.to_bytes()[0] == 127) return std::nullopt;
  if (!filter.admits(a)) return std::nullopt;
  return a;
}

}  // namespace tovimar::share
