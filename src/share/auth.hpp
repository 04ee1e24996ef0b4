#pragma once
// Sessions: the cookie `tovimar_share` carries a random token that a login opens
// in the session table, with an end 30 days on; logging out closes it. A session
// belongs to the access code and secret it was opened with: a new code (or
// secret) ends every session. Wrong access codes are counted per client address,
// which is locked out for ten minutes after eight of them, and across all
// addresses, so that many addresses do not multiply the guesses.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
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

// 64 lowercase hexadecimal digits: HMAC over a fixed session label, 0x00 and the
// code. It names the settings a session was opened with.
std::string share_session_token(std::string_view secret, std::string_view code);

// Compares fixed-length digests of both texts, in time that depends on neither.
bool constant_time_eq(std::string_view a, std::string_view b);

// The value of the first `tovimar_share` piece of the request's cookies (a
// header with a byte outside tab and visible ASCII is skipped).
std::optional<std::string> session_cookie_value(const boost::beast::http::fields& headers);

// Open sessions. Kept by the server across its restarts, so a change of the
// port keeps guests logged in; empty when the application starts.
class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds lifetime{session_max_age};
  static constexpr std::size_t cap = 10000;

  // Opens a session for the settings and answers its token (64 hexadecimal digits).
  std::string open(std::string_view secret, std::string_view code, Clock::time_point now = Clock::now());
  // True while the token's session is open, unexpired and of these settings.
  bool valid(std::string_view token, std::string_view secret, std::string_view code,
             Clock::time_point now = Clock::now()) const;
  void close(std::string_view token);
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point ends;
    std::string settings;  // share_session_token of the secret and code
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;  // keyed by a digest of the token
};

// True when the request's session cookie names an open session of these settings.
bool share_is_authed(const boost::beast::http::fields& headers, const SessionTable& sessions, std::string_view secret,
                     std::string_view code);

std::string session_cookie(std::string_view token);
std::string clearing_cookie();

enum class LoginOutcome { ok, wrong, locked, throttled };

// Wrong codes per client address and across all addresses. The checks, the
// comparison and the count happen under one lock, so parallel guesses cannot
// pass either limit. While the limit across addresses is reached no code is
// compared at all, the right one included: otherwise the refused guesses would
// still be tested.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t lock_at = 8;
  static constexpr std::chrono::seconds window{600};
  static constexpr std::size_t prune_above = 4096;
  static constexpr std::size_t wrong_per_minute = 20;  // all addresses together

  LoginOutcome attempt(const boost::asio::ip::address& client, std::string_view submitted, std::string_view code,
                       Clock::time_point now = Clock::now());
  // Whether the address is locked out now: asked before a login's body is
  // read, so a locked-out client gets its answer without sending one.
  bool locked(const boost::asio::ip::address& client, Clock::time_point now = Clock::now()) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t count = 0;
    Clock::time_point first;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> failures_;
  std::deque<Clock::time_point> recent_wrong_;  // the wrong codes of the last minute
};

}  // namespace tovimar::share
