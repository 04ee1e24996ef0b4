#pragma once
// The probe cache: per file path, the size and modification time a file had
// when it was probed, with the picture size and duration found, so an unchanged
// file is not probed again. The application keeps one copy in memory (loaded on
// first use) mirrored in "probe_cache.json" in the data folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovimar {

struct ProbeEntry {
  double mtime = 0;  // seconds, as file_mtime_secs gives it
  std::uint64_t size = 0;
  std::uint32_t w = 0, h = 0;  // never 0: a probe without a picture size is not cached
  std::optional<double> dur;

  bool operator==(const ProbeEntry&) const = default;
  // The same file as far as the cache can tell: same size, mtime within half a second.
  bool matches(std::uint64_t file_size, double file_mtime) const;
};

using ProbeMap = std::map<std::string, ProbeEntry>;

std::optional<std::filesystem::path> probe_cache_path();
// Compact JSON: {"<path>":{"mtime":..,"size":..,"w":..,"h":..,"dur":..|null},...}
std::string probe_cache_json(const ProbeMap& map);
// Nothing when any part of the text is wrong.
std::optional<ProbeMap> parse_probe_cache(std::string_view text);
// Replaces the file atomically; failures are logged and otherwise ignored.
void write_probe_cache(const ProbeMap& map);

// The cache in memory, read from its file on first use.
class ProbeCache {
 public:
  // The cached entries of files under `folder` (component by component).
  ProbeMap under(const std::filesystem::path& folder);
  // One cached entry.
  std::optional<ProbeEntry> find(const std::string& path);
  // Inserts or replaces every entry and writes the file (a long scan's checkpoint).
  void merge(const std::vector<std::pair<std::string, ProbeEntry>>& entries);
  // Brings the cache up to date for `folder`: forgets cached files under it that are
  // not in `fresh`, stores the fresh entries that differ, and writes the file when
  // anything changed. An empty map forgets the whole folder.
  void update(const std::filesystem::path& folder, const ProbeMap& fresh);

 private:
  // The caller holds the lock.
  ProbeMap& loaded();

  std::mutex mutex_;
  std::optional<ProbeMap> map_;  // nothing until first use
};

}  // namespace tovimar
