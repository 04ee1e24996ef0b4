/*
 * Decides who may use the share: it checks typed access codes, issues session tokens and
 * recognises them again in request cookies. LoginGuard::attempt judges a code, SessionTable::open
 * makes the token that session_cookie wraps in a header value, and share_is_authed takes it back
 * out of a request and asks SessionTable::valid. The guard and the table share no state, and each
 * protects its own maps with its own mutex.
 */
#include "share/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include <fmt/format.h>

#include "share/config.hpp"
#include "util/text.hpp"

namespace tovimar::share {

namespace {

// 21 bytes; changing it ends every session.
constexpr std::string_view session_label = "tovimar-share-session";
static_assert(session_label.size() == 21);

std::string sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool printable_header(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string share_session_token(std::string_view secret, std::string_view code) {
  std::string msg(session_label);
  // The zero byte marks where the label ends and the code begins.
  msg.push_back('\0');
  msg.append(code);
  return hex_lower(hmac_sha256(secret, msg));
}

// CRYPTO_memcmp needs equal lengths, and the texts may differ in length; hashing first gives it 32
// bytes on both sides.
bool constant_time_eq(std::string_view a, std::string_view b) {
  std::string da = sha256(a), db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// Splits at semicolons, trims each piece and divides it at the first equals sign, so "a=1;
// tovimar_share=x=y" gives "x=y". An empty value is still returned as a value, not as a missing
// cookie.
std::optional<std::string> session_cookie_value(const boost::beast::http::fields& headers) {
  for (const auto& f : headers) {
    if (f.name() != boost::beast::http::field::cookie) continue;
    std::string_view value(f.value().data(), f.value().size());
    if (!printable_header(value)) continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t semi = value.find(';', start);
      std::string_view piece = trim_unicode(value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      // One past the end stops the loop after the last piece, since the loop condition also admits
      // a start equal to the size.
      start = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      if (piece.substr(0, eq) != session_cookie_name) continue;
      return std::string(piece.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string SessionTable::open(std::string_view secret, std::string_view code, Clock::time_point now) {
  std::string token = hex_lower(random_bytes(32));
  std::string settings = share_session_token(secret, code);
  std::lock_guard l(mutex_);
  // Expired sessions stay in the table until it is full; only then are they swept out, with those
  // opened under other settings.
  if (sessions_.size() >= cap) {
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.ends <= now || kv.second.settings != settings; });
    // Still full: the session that ends first goes.
    if (sessions_.size() >= cap)
      sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second.ends < b.second.ends;
      }));
  }
  // Only the token's digest is stored; the token itself exists just in the returned string.
  sessions_[sha256(token)] = Entry{now + lifetime, std::move(settings)};
  return token;
}

bool SessionTable::valid(std::string_view token, std::string_view secret, std::string_view code,
                         Clock::time_point now) const {
  // Looked up by digest: how long the lookup takes tells nothing of the stored tokens.
  const std::string key = sha256(token);
  std::string settings;
  {
    // The settings are copied out under the lock so that the hashing below does not hold up other
    // requests.
    std::lock_guard l(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second.ends <= now) return false;
    settings = it->second.settings;
  }
  // Recomputed from the current secret and code, so changing either one refuses older sessions
  // without touching the table.
  return constant_time_eq(settings, share_session_token(secret, code));
}

void SessionTable::close(std::string_view token) {
  const std::string key = sha256(token);
  std::lock_guard l(mutex_);
  sessions_.erase(key);
}

std::size_t SessionTable::size() const {
  std::lock_guard l(mutex_);
  return sessions_.size();
}

bool share_is_authed(const boost::beast::http::fields& headers, const SessionTable& sessions, std::string_view secret,
                     std::string_view code) {
  auto token = session_cookie_value(headers);
  return token && sessions.valid(*token, secret, code);
}

std::string session_cookie(std::string_view token) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}", session_cookie_name, token,
                     session_max_age);
}

// Repeats the name and path of session_cookie, which the browser needs to match the cookie it
// drops. The session itself ends only through SessionTable::close.
std::string clearing_cookie() {
  return fmt::format("{}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0", session_cookie_name);
}

// The order matters: the address lock, then the shared limit, then the comparison. Only a compared
// wrong code is counted, so refused attempts do not prolong either limit. The window runs from an
// address's first wrong code: eight of them by minute 4 lock it until minute 10.
LoginOutcome LoginGuard::attempt(const boost::asio::ip::address& client, std::string_view submitted,
                                 std::string_view code, Clock::time_point now) {
  const std::string key = client.to_string();
  std::string_view typed = trim_unicode(submitted);
  std::lock_guard l(mutex_);
  if (auto it = failures_.find(key); it != failures_.end()) {
    if (now - it->second.first > window) {
      failures_.erase(it);
    } else if (it->second.count >= lock_at) {
      return LoginOutcome::locked;
    }
  }
  while (!recent_wrong_.empty() && now - recent_wrong_.front() >= std::chrono::minutes(1)) recent_wrong_.pop_front();
  if (recent_wrong_.size() >= wrong_per_minute) return LoginOutcome::throttled;
  if (constant_time_eq(typed, code)) {
    // A right code clears this address's count but leaves the shared list of recent wrong codes as
    // it is.
    failures_.erase(key);
    return LoginOutcome::ok;
  }
  recent_wrong_.push_back(now);
  // Drops addresses whose window has passed, and only once the map is large, so that most wrong
  // codes skip the full scan.
  if (failures_.size() > prune_above) {
    std::erase_if(failures_, [&](const auto& kv) { return now - kv.second.first > window; });
  }
  // An existing entry keeps its first time, so later wrong codes raise the count without moving
  // the window.
  auto [it, inserted] = failures_.try_emplace(key, Entry{0, now});
  ++it->second.count;
  return LoginOutcome::wrong;
}

// Uses the same limits as attempt but changes nothing; an expired entry is ignored here and erased
// there.
bool LoginGuard::locked(const boost::asio::ip::address& client, Clock::time_point now) const {
  std::lock_guard l(mutex_);
  auto it = failures_.find(client.to_string());
  return it != failures_.end() && now - it->second.first <= window && it->second.count >= lock_at;
}

std::size_t LoginGuard::size() const {
  std::lock_guard l(mutex_);
  return failures_.size();
}

}  // namespace tovimar::share
