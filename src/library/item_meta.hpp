#pragma once
// The user's tags, star rating and title per media item, kept outside the store
// in "item_meta.json" in the data folder, keyed by the item's path text.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json_records.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

struct ItemMeta {
  std::vector<std::string> tags;
  std::uint8_t rating = 0;  // 0: not rated; the commands store at most 5
  std::optional<std::string> title;

  // No tags, no rating and no title: such an item has no entry in the file.
  bool blank() const { return tags.empty() && rating == 0 && !title; }
  bool operator==(const ItemMeta&) const = default;
};

using ItemMetaMap = std::map<std::string, ItemMeta>;

// The path of item_meta.json (the data folder is created); nothing when there is no data folder.
std::optional<fs::path> item_meta_path();

// Every item's record. A missing or unreadable file, or one that is not a JSON
// object, gives an empty map; an entry that does not read as a record (a member
// twice, a rating outside 0..255, a value of the wrong type) is left out.
ItemMetaMap read_item_meta();

// Path to title of the items that have one.
std::map<std::string, std::string> load_item_titles();

// Replaces the file with the whole map. Errors: "无法定位数据目录", or the
// operating system's text of a failed write.
Status write_item_meta(const ItemMetaMap& map);

// The file's text: indented by two spaces, members in the order tags, rating, title.
std::string item_meta_file_text(const ItemMetaMap& map);

// The record as the interface receives it (`title` only when there is one).
json item_meta_json(const ItemMeta& meta);

// Sets an item's tags and rating (at most 5), keeping its title.
Status set_item_meta(const std::string& path, const std::vector<std::string>& tags, std::uint8_t rating);

// Sets an item's title, trimmed of white space; an empty title removes it. Tags
// and rating are kept.
Status set_item_title(const std::string& path, std::string_view title);

}  // namespace tovimar
