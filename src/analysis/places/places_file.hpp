#pragma once
// places.json in the data folder: per media file, the position the places pass
// found (automatic entries) and the position the user set by hand (manual
// entries, which win). Compact JSON:
//   {"auto":{<path>:{"mtime":<s>,"gps":[<lat>,<lon>] or null,"reader":<n>},...},
//    "manual":{<path>:[<lat>,<lon>],...}}
// Paths are the library's path texts as they are.
//
// Reading is strict: anything out of shape makes the whole file unusable (it
// then reads as empty). Writing is atomic, and a file already there that does
// not read is first moved aside ("places.json.corrupt-<time>", logged), so
// manual places in it are never overwritten unseen.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/places/position.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::string_view places_log_target = "tovimar_lib::index::places";
// The version of the reader the places pass runs; entries of older readers
// without a position are read again.
inline constexpr std::uint32_t places_reader_version = 2;

struct AutoEntry {
  double mtime = 0;                 // the library's modification time when read
  std::optional<GpsPosition> gps;   // none when the file holds no position
  std::uint32_t reader = 0;
  friend bool operator==(const AutoEntry&, const AutoEntry&) = default;
};

struct PlacesStore {
  std::map<std::string, AutoEntry> automatic;  // "auto"
  std::map<std::string, GpsPosition> manual;   // "manual"
  friend bool operator==(const PlacesStore&, const PlacesStore&) = default;
};

// The file's text; a later occurrence of one path wins, a key given twice in the
// root or in one automatic entry is an error, as is anything out of shape.
Result<PlacesStore> parse_places(std::string_view text);
// Compact JSON; numbers in their shortest form, non-finite ones as null.
std::string places_json(const PlacesStore& store);

// The file and the lock around every load-change-save of it (the places pass
// and the place commands take it; plain readers do not).
class PlacesFile {
 public:
  // Where the file is (nothing when there is no data folder); by default
  // "places.json" in the data folder, which is created when missing.
  using Locate = std::function<std::optional<std::filesystem::path>()>;
  PlacesFile();
  explicit PlacesFile(Locate locate);

  std::mutex& lock() { return mutex_; }

  // For reading only: a missing, unreadable or malformed file reads as empty.
  PlacesStore load() const;
  // For a change that will be saved (hold lock()): a missing or malformed file
  // reads as empty, but one that exists and cannot be read is an error, so it
  // is never replaced unseen.
  Result<PlacesStore> load_for_change() const;
  // Writes the whole store (hold lock()). Failures are answered (and logged).
  Status save(const PlacesStore& store) const;

 private:
  Locate locate_;
  std::mutex mutex_;
};

}  // namespace tovimar
