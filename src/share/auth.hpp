#pragma once
// Sessions without a session table: the cookie `tovimar_share` carries a token
// derived from the sharing secret and the access code, recomputed for every
// request. Wrong access codes are counted per client address and lock that
// address out for ten minutes after eight of them.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

namespace tovimar::share {

inline constexpr std::string_view session_cookie_name = "tovimar_share";
inline constexpr int session_max_age = 2592000;  // 30 days

// HMAC-SHA-256 keyed by `key`.
std::string hmac_sha256(std::string_view key, std::string_view message);

// 64 lowercase hexadecimal digits: HMAC over a fixed session label, 0x00 and the code.
std::string share_session_token(std::string_view secret, std::string_view code);

// Compares fixed-length digests of both texts, in time that depends on neither.
bool constant_time_eq(std::string_view a, std::string_view b);

// True when the first `tovimar_share` piece of the request's cookies holds the session token.
bool share_is_authed(const boost::beast::http::fields& headers, std::string_view secret, std::string_view code);

std::string session_cookie(std::string_view token);
std::string clearing_cookie();

enum class LoginOutcome { ok, wrong, locked };

// Wrong codes per client address. The lock-out check, the comparison and the
// count happen under one lock, so parallel guesses cannot pass the limit.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t lock_at = 8;
  static constexpr std::chrono::seconds window{600};
  static constexpr std::size_t prune_above = 4096;

  LoginOutcome attempt(const boost::asio::ip::address& client, std::string_view submitted, std::string_view code,
                       Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t count = 0;
    Clock::time_point first;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> failures_;
};

}  // namespace tovimar::share
