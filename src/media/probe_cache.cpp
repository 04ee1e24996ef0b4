/*
 * Keeps probe results in a map in memory and copies them to a JSON state file. The public methods
 * of ProbeCache take the mutex and then go through loaded(), which reads the file the first time.
 * The methods that change the map write the file before they release the lock, so writes from
 * several threads follow the order of the changes. Reading is all or nothing: one malformed entry
 * makes the whole text count as unusable.
 */
#include "media/probe_cache.hpp"

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/base_dirs.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/state_file.hpp"

namespace tovimar {

namespace {

constexpr std::string_view probe_cache_log_target = "tovimar_lib::scan";

// Accepts whole numbers from 0 to UINT32_MAX; -1, 1.0 and 4294967296 all give nothing, so the
// narrowing cast loses nothing.
std::optional<std::uint32_t> read_u32(const nlohmann::json& v) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

}  // namespace

bool ProbeEntry::matches(std::uint64_t file_size, double file_mtime) const {
  // A file cached at 100.0 still matches at 100.5 but not at 100.6.
  return size == file_size && std::fabs(mtime - file_mtime) <= 0.5;
}

std::optional<std::filesystem::path> probe_cache_path() { return state_file_path("probe_cache.json"); }

std::string probe_cache_json(const ProbeMap& map) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [path, e] : map) {
    // The ordered JSON type keeps the fields as inserted here, and the map supplies the paths in
    // sorted order, so equal maps give equal text.
    nlohmann::ordered_json entry;
    entry["mtime"] = e.mtime;
    entry["size"] = e.size;
    entry["w"] = e.w;
    entry["h"] = e.h;
    entry["dur"] = e.dur ? nlohmann::ordered_json(*e.dur) : nlohmann::ordered_json(nullptr);
    root[path] = std::move(entry);
  }
  return json_text(root);
}

std::optional<ProbeMap> parse_probe_cache(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value.
  auto root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  ProbeMap map;
  for (const auto& [path, v] : root.items()) {
    if (!v.is_object()) return std::nullopt;
    auto mtime = v.find("mtime"), size = v.find("size"), w = v.find("w"), h = v.find("h"), dur = v.find("dur");
    if (mtime == v.end() || size == v.end() || w == v.end() || h == v.end()) return std::nullopt;
    if (!mtime->is_number() || !size->is_number_unsigned()) return std::nullopt;
    auto wv = read_u32(*w), hv = read_u32(*h);
    if (!wv || !hv) return std::nullopt;
    ProbeEntry e{mtime->get<double>(), size->get<std::uint64_t>(), *wv, *hv, std::nullopt};
    // The duration alone may be missing or null; both mean that none is known.
    if (dur != v.end() && !dur->is_null()) {
      if (!dur->is_number()) return std::nullopt;
      e.dur = dur->get<double>();
    }
    map.emplace(path, e);
  }
  return map;
}

void write_probe_cache(const ProbeMap& map) {
  auto path = probe_cache_path();
  if (!path) return;
  auto check = [](std::string_view text) -> Status {
    if (!parse_probe_cache(text)) return fail("probe cache does not parse");
    return {};
  };
  (void)replace_state_file(*path, probe_cache_json(map), probe_cache_log_target, check);
}

// Loads the file into the cache on first use.
ProbeMap& ProbeCache::loaded() {
  if (!map_) {
    // An empty map is stored before the file is tried, so a missing or unreadable file leaves an
    // empty cache and is not read again on later calls.
    map_.emplace();
    if (auto path = probe_cache_path()) {
      auto check = [](std::string_view text) -> Status {
        if (!parse_probe_cache(text)) return fail("probe cache does not parse");
        return {};
      };
      if (auto text = read_state_file(*path, probe_cache_log_target, check))
        if (auto parsed = parse_probe_cache(text->text)) map_ = std::move(*parsed);
    }
  }
  return *map_;
}

ProbeMap ProbeCache::under(const std::filesystem::path& folder) {
  std::lock_guard l(mutex_);
  // Returns copies, so the caller can use the result after the lock is released.
  ProbeMap out;
  for (const auto& [path, e] : loaded())
    if (path_is_under(path, folder)) out.emplace(path, e);
  return out;
}

std::optional<ProbeEntry> ProbeCache::find(const std::string& path) {
  std::lock_guard l(mutex_);
  auto& map = loaded();
  auto it = map.find(path);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void ProbeCache::merge(const std::vector<std::pair<std::string, ProbeEntry>>& entries) {
  std::lock_guard l(mutex_);
  auto& map = loaded();
  for (const auto& [path, e] : entries) map[path] = e;
  // Writes without comparing old and new entries, unlike update().
  write_probe_cache(map);
}

void ProbeCache::update(const std::filesystem::path& folder, const ProbeMap& fresh) {
  std::lock_guard l(mutex_);
  auto& map = loaded();
  bool changed = false;
  for (auto it = map.begin(); it != map.end();) {
    if (!fresh.contains(it->first) && path_is_under(it->first, folder)) {
      // erase returns the next entry, which is why the iterator is advanced only in the other
      // branch.
      it = map.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (const auto& [path, e] : fresh) {
    auto it = map.find(path);
    if (it != map.end() && it->second.w == e.w && it->second.h == e.h && it->second.matches(e.size, e.mtime)) continue;
    map[path] = e;
    changed = true;
  }
  if (changed) write_probe_cache(map);
}

}  // namespace tovimar
