/*
 * Loads, repairs and saves the sharing settings, and makes the random values they need.
 * ShareSettings::read parses the file, fills gaps from values it could not save earlier, lets
 * normalize_share_config replace what cannot stand, and writes back only if something changed. One
 * mutex covers the file work, the unsaved values and the last write error. The parser is strict
 * about the known fields, and the same check is passed along when the file is read and when it is
 * replaced.
 */
#include "share/config.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/body.hpp"
#include "net/router.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"

namespace tovimar::share {

namespace {

constexpr std::string_view share_config_log_target = "tovimar_lib::share";

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Without the unsigned cast a byte above 0x7F could be negative and index outside the digits.
    auto b = static_cast<unsigned char>(ch);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // The call may return fewer bytes than asked for or be interrupted by a signal, so it is
    // repeated from where it stopped; other errors throw rather than return weak data.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("getrandom failed: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string new_access_code() {
  // Rejection sampling over 32-bit values keeps the draw free of modulo bias.
  constexpr std::uint32_t range = 1000000;
  // The largest multiple of 1000000 that fits, 4294000000; draws from there up are thrown away so
  // that each code is equally likely. A draw of 12000042 gives "000042".
  constexpr std::uint32_t limit = UINT32_MAX - (UINT32_MAX % range);
  for (;;) {
    std::string b = random_bytes(4);
    std::uint32_t v;
    std::memcpy(&v, b.data(), 4);
    if (v < limit) return fmt::format("{:06}", v % range);
  }
}

// Gives nothing for text that is not one JSON object, for a repeated known field or for a value of
// the wrong type. Unknown fields are skipped and missing ones keep their defaults, so an empty
// object parses.
std::optional<ShareConfig> parse_share_config(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  api::JsonCursor c(text);
  if (c.peek() != '{') return std::nullopt;
  ShareConfig cfg;
  bool seen[4] = {false, false, false, false};
  auto once = [&](int i) -> api::BodyStatus {
    if (seen[i]) return std::unexpected(c.data_error("duplicate field"));
    seen[i] = true;
    return {};
  };
  auto st = c.read_members([&](const std::string& key) -> api::BodyStatus {
    if (key == "enabled") {
      if (auto s = once(0); !s) return s;
      return api::assign(cfg.enabled, api::read_bool(c));
    }
    if (key == "port") {
      if (auto s = once(1); !s) return s;
      // Requires a number to begin here, so a port in quotes is refused. Ports below 1024 pass the
      // parser and are replaced in normalize_share_config.
      if (c.peek() != '-' && (c.peek() < '0' || c.peek() > '9')) return std::unexpected(c.data_error("port"));
      auto n = c.parse_number();
      if (!n) return std::unexpected(n.error());
      if (n->kind != api::JsonNumber::Kind::unsigned_int || n->u > 65535) return std::unexpected(c.data_error("port"));
      cfg.port = static_cast<std::uint16_t>(n->u);
      return {};
    }
    if (key == "code") {
      if (auto s = once(2); !s) return s;
      return api::assign(cfg.code, api::read_string(c));
    }
    if (key == "secret") {
      if (auto s = once(3); !s) return s;
      return api::assign(cfg.secret, api::read_string(c));
    }
    return c.skip_value();
  });
  if (!st) return std::nullopt;
  c.skip_ws();
  // Refuses text left over after the closing brace.
  if (!c.at_end()) return std::nullopt;
  return cfg;
}

std::string share_config_text(const ShareConfig& c) {
  auto str = [](const std::string& s) {
    // Escapes quotes and control characters, and replaces invalid UTF-8 where the default handler
    // would throw.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return fmt::format("{{\n  \"enabled\": {},\n  \"port\": {},\n  \"code\": {},\n  \"secret\": {}\n}}",
                     c.enabled ? "true" : "false", c.port, str(c.code), str(c.secret));
}

// Leaves usable values untouched, which lets ShareSettings::read detect a repair by comparing
// before and after. The code is measured in characters, the secret in bytes.
ShareConfig normalize_share_config(ShareConfig c) {
  if (char_count(c.code) <= 3) c.code = new_access_code();
  if (c.secret.size() < 32) c.secret = hex_lower(random_bytes(32));
  if (c.port < 1024) c.port = default_share_port;
  return c;
}

Result<std::string> checked_access_code(std::string_view typed) {
  std::string_view t = trim_unicode(typed);
  const std::string message = fmt::format("The access code must be {}-{} characters.", 4, 64);
  const std::size_t count = char_count(t);
  if (count < 4 || count > 64) return fail(message);
  // next_code_point moves i forward. Control characters are refused: those below 0x20 and 0x7F to
  // 0x9F.
  for (std::size_t i = 0; i < t.size();)
    if (const char32_t ch = next_code_point(t, i); ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) return fail(message);
  return std::string(t);
}

static Status check_share_config(std::string_view text) {
  if (!parse_share_config(text)) return fail("not a usable sharing settings file");
  return {};
}

std::optional<fs::path> ShareSettings::path() const {
  auto dir = data_dir_();
  if (!dir) return std::nullopt;
  return *dir / "lan_share.json";
}

// Holds the mutex from reading to writing, so two callers cannot each generate a different code
// for a missing file. The result is usable even when saving fails.
ShareConfig ShareSettings::read() {
  std::lock_guard l(mutex_);
  auto p = path();
  std::optional<ShareConfig> parsed;
  // A file that does not read is moved aside here, before the one below replaces it.
  if (p)
    if (auto text = read_state_file(*p, share_config_log_target, check_share_config)) parsed = parse_share_config(text->text);
  ShareConfig base = parsed.value_or(ShareConfig{});
  // Values generated earlier but never saved stand in for the missing ones, so a
  // read-only data folder does not give a new code on every read.
  if (unsaved_) {
    // Without a parsed file the unsaved settings apply whole; with one, the file's own usable
    // values win and only a bad code or secret is filled in. The port needs no such care, as its
    // replacement is a constant.
    if (!parsed) {
      base = *unsaved_;
    } else {
      if (char_count(base.code) <= 3) base.code = unsaved_->code;
      if (base.secret.size() < 32) base.secret = unsaved_->secret;
    }
  }
  ShareConfig normalized = normalize_share_config(base);
  // A file that reads but holds values that cannot stand (a short code, a low
  // port, a missing secret) is kept beside the one written in its place.
  if (p && parsed && normalized != *parsed) (void)move_aside_corrupt(*p, share_config_log_target, "some values were unusable and are replaced");
  if (!parsed || normalized != *parsed) {
    if (write_locked(normalized)) {
      unsaved_.reset();
    } else {
      // Remembered so that the next read returns the same generated code and secret and tries to
      // save them again.
      unsaved_ = normalized;
    }
  }
  return normalized;
}

// Saves the settings as given, without normalising them. After a failure the earlier unsaved
// values remain in force.
Status ShareSettings::write(const ShareConfig& c) {
  std::lock_guard l(mutex_);
  auto st = write_locked(c);
  if (st) unsaved_.reset();
  return st;
}

// The caller must already hold mutex_, which is not recursive. Each failure leaves its text in
// write_error_, and a success clears it.
Status ShareSettings::write_locked(const ShareConfig& c) {
  auto p = path();
  if (!p) {
    write_error_ = "No app data directory";
    return fail(*write_error_);
  }
  std::error_code ec;
  fs::create_directories(p->parent_path(), ec);
  if (ec) {
    write_error_ = fmt::format("{} (os error {})", ec.message(), ec.value());
    return fail(*write_error_);
  }
  auto st = replace_state_file(*p, share_config_text(c), share_config_log_target, check_share_config, WriteOptions{.secret = true});
  if (!st) {
    write_error_ = st.error();
    return st;
  }
  write_error_.reset();
  return {};
}

std::optional<std::string> ShareSettings::write_error() const {
  std::lock_guard l(mutex_);
  return write_error_;
}

}  // namespace tovimar::share
