/*
 * Turns the JSON file into a map of records and back. A single parser, read_item_meta_text, serves
 * both the reader and check_item_meta, which is handed along with each read and write of the file.
 * The reader takes the entries that parsed and ignores the problem text, while the check refuses a
 * text with any problem. The two setters read the whole map, change one entry and write the whole
 * map again.
 */
#include "library/item_meta.hpp"

#include <set>

#include "platform/base_dirs.hpp"
#include "util/state_file.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr std::string_view item_meta_log_target = "tovimar_lib::index::item_meta";

// The first member that does not read ends the record with an error; the caller then leaves out
// this entry and goes on with the next.
Result<ItemMeta> read_record(const json& v) {
  RecordReader r(v, "ItemMeta", {"tags", "rating", "title"});
  TRY_STATUS(r.check());
  ItemMeta m;
  m.tags = TRY(r.with_default<std::vector<std::string>>("tags", {}));
  m.rating = TRY(r.with_default<std::uint8_t>("rating", 0));
  m.title = TRY(r.required<std::optional<std::string>>("title"));
  return m;
}

// Both members can be filled at once: the map then holds the entries that did read. With several
// bad entries the last problem stays.
struct Reading {
  ItemMetaMap map;
  std::optional<std::string> problem;  // why some or all of the file was not used
};

// The JSON library keeps one value for a repeated member name without reporting it, so a parser
// callback has to notice repeats while the text is being read.
Reading read_item_meta_text(std::string_view text) {
  // Entries whose record names one member twice; a path given twice keeps its last record.
  std::set<std::string> repeated;
  // One set of member names for each object still open. Its size is the object depth: 1 means the
  // keys are item paths, 2 or more means they are inside a record.
  std::vector<std::set<std::string>> open_objects;
  std::string entry;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open_objects.empty()) break;
        const auto& key = parsed.get_ref<const std::string&>();
        // In {"a":{"rating":1,"rating":2}} the key "a" comes at depth 1 and becomes the entry; the
        // second "rating" fails to insert at depth 2, so "a" is marked as repeated.
        if (open_objects.size() == 1) {
          entry = key;
          repeated.erase(entry);  // a later record for the same path starts clean
        } else if (!open_objects.back().insert(key).second) {
          repeated.insert(entry);
        }
        break;
      }
      default:
        break;
    }
    // Returning false would drop the value from the parsed result.
    return true;
  };
  json v;
  try {
    v = json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return {{}, "not valid JSON"};
  }
  // Problems name no path and no value: they are logged.
  if (!v.is_object()) return {{}, "not a map of item records"};
  Reading out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (repeated.contains(it.key())) {
      out.problem = "an item's record names a member twice";
      continue;
    }
    auto rec = read_record(it.value());
    if (!rec) {
      out.problem = "an item's record does not read";
      continue;
    }
    out.map.emplace(it.key(), std::move(*rec));
  }
  return out;
}

}  // namespace

std::optional<fs::path> item_meta_path() { return state_file_path("item_meta.json"); }

Status check_item_meta(std::string_view text) {
  if (auto problem = read_item_meta_text(text).problem) return fail(*problem);
  return {};
}

ItemMetaMap read_item_meta() {
  auto path = item_meta_path();
  if (!path) return {};
  auto text = read_state_file(*path, item_meta_log_target, check_item_meta);
  if (!text) return {};
  auto map = read_item_meta_text(text->text).map;
  // The file was moved aside for some unusable records: the readable ones are kept.
  if (text->moved_aside && !map.empty())
    (void)replace_state_file(*path, item_meta_file_text(map), item_meta_log_target, check_item_meta);
  return map;
}

std::map<std::string, std::string> load_item_titles() {
  std::map<std::string, std::string> titles;
  for (auto& [path, meta] : read_item_meta())
    if (meta.title) titles.emplace(path, *meta.title);
  return titles;
}

// The ordered JSON type keeps members as inserted, and the map yields paths in sorted order, so
// equal maps give the same text.
std::string item_meta_file_text(const ItemMetaMap& map) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [path, meta] : map) {
    nlohmann::ordered_json rec;
    rec["tags"] = meta.tags;
    rec["rating"] = meta.rating;
    if (meta.title) rec["title"] = *meta.title;
    o[path] = std::move(rec);
  }
  return json_text(o, 2);
}

json item_meta_json(const ItemMeta& meta) {
  json o{{"tags", meta.tags}, {"rating", meta.rating}};
  if (meta.title) o["title"] = *meta.title;
  return o;
}

Status write_item_meta(const ItemMetaMap& map) {
  auto path = item_meta_path();
  if (!path) return fail("无法定位数据目录");
  return replace_state_file(*path, item_meta_file_text(map), item_meta_log_target, check_item_meta);
}

Status set_item_meta(const std::string& path, const std::vector<std::string>& tags, std::uint8_t rating) {
  auto map = read_item_meta();
  // The rating is capped, so 9 is stored as 5. This record replaces the old one as a whole, which
  // is why the title has to be carried over from it below.
  ItemMeta meta{tags, std::min<std::uint8_t>(rating, 5), std::nullopt};
  if (auto it = map.find(path); it != map.end()) meta.title = it->second.title;
  if (meta.blank())
    map.erase(path);
  else
    map[path] = std::move(meta);
  return write_item_meta(map);
}

// The old entry is taken out first because emplace does not overwrite an existing key. If the
// result is blank it simply stays out: a title of two spaces on an item with no tags and rating 0
// removes the entry.
Status set_item_title(const std::string& path, std::string_view title) {
  auto map = read_item_meta();
  ItemMeta meta;
  if (auto it = map.find(path); it != map.end()) {
    meta = std::move(it->second);
    map.erase(it);
  }
  auto trimmed = trim_unicode(title);
  meta.title = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  if (!meta.blank()) map.emplace(path, std::move(meta));
  return write_item_meta(map);
}

}  // namespace tovimar
