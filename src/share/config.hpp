#pragma once
// The sharing settings (`lan_share.json` in the data folder): the switch, the
// port, the access code and the installation secret that keys the session and
// file tokens. Reading completes what is missing and saves the result; values
// that had to be generated stay in memory when the file cannot be written, so
// the code shown to the user keeps working until the next successful save.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/utf8.hpp"

namespace tovimar::share {

namespace fs = std::filesystem;

inline constexpr std::uint16_t default_share_port = 7319;

struct ShareConfig {
  bool enabled = false;
  std::uint16_t port = default_share_port;
  std::string code;
  std::string secret;
  bool operator==(const ShareConfig&) const = default;
};

// Lowercase hexadecimal, two digits per byte.
std::string hex_lower(std::string_view bytes);
// Bytes from the system's secure random source.
std::string random_bytes(std::size_t n);
// Six decimal digits, uniform over 000000..999999.
std::string new_access_code();

// The file's object by the reading rules; nothing when it is unusable.
std::optional<ShareConfig> parse_share_config(std::string_view text);
// Pretty-printed in the member order enabled, port, code, secret.
std::string share_config_text(const ShareConfig& c);
// Fills a short code or secret and a port below 1024.
ShareConfig normalize_share_config(ShareConfig c);

// A code the user typed: trimmed, 4 to 64 characters, no control characters.
// Answers the code to store or the message to show.
Result<std::string> checked_access_code(std::string_view typed);

// The settings file and the values generated while it could not be written.
class ShareSettings {
 public:
  // `data_dir` names the folder of lan_share.json (nothing when it cannot be determined).
  explicit ShareSettings(std::function<std::optional<fs::path>()> data_dir) : data_dir_(std::move(data_dir)) {}

  std::optional<fs::path> path() const;
  // Reads, completes and (when something changed) saves; never fails.
  ShareConfig read();
  // Saves the record (mode 0600, atomically).
  Status write(const ShareConfig& c);
  // The last save failure, cleared by a successful save.
  std::optional<std::string> write_error() const;

 private:
  std::function<std::optional<fs::path>()> data_dir_;
  mutable std::mutex mutex_;  // one save at a time; guards the members below
  std::optional<ShareConfig> unsaved_;  // generated values not yet on disk
  std::optional<std::string> write_error_;
  Status write_locked(const ShareConfig& c);
};

}  // namespace tovimar::share
