#pragma once
// Library classification: every item of the library in one of twelve scene
// folders (by its frames' votes), under the label tags its frames chose, and in
// the colour group of its thumbnail's dominant colour. Computed from the image
// embeddings already stored in the library table; writes nothing.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "classify/sources.hpp"
#include "util/result.hpp"

namespace tovimar {

struct SceneFolder {
  std::string_view name;    // matched exactly by the interface
  std::string_view prompt;  // embedded as it stands
};

inline constexpr std::array<SceneFolder, 12> FOLDERS = {{
    {"Ocean & Beach", "a photo of the ocean, sea, waves or a beach"},
    {"Mountains", "a photo of mountains"},
    {"Forest & Nature", "a photo of a forest, trees or green nature"},
    {"Desert", "a photo of a desert with sand dunes"},
    {"City & Street", "a photo of a city or a street"},
    {"Night & Neon", "a photo of a night scene with city lights or neon"},
    {"People", "a photo of a person or people"},
    {"Food & Kitchen", "a photo of food or cooking in a kitchen"},
    {"Aerial & Drone", "an aerial drone view looking down from above"},
    {"Sky & Clouds", "a photo of the open sky with clouds"},
    {"Animals", "a photo of an animal"},
    {"Indoor", "a photo of an indoor room"},
}};

// Tag groups answered at most.
inline constexpr std::size_t max_tag_groups = 24;

struct ClassGroup {
  std::string key;
  std::vector<std::string> paths;
};

struct ColorGroup {
  std::string key;  // palette name
  std::string hex;  // its palette hex
  std::vector<std::string> paths;
};

struct Classification {
  std::vector<ClassGroup> folders;  // by item count, ties in FOLDERS order
  std::vector<ClassGroup> tags;     // by item count, at most 24
  std::vector<ColorGroup> colors;   // in palette order
};

// {folders: [{key, count, paths}], tags: [...], colors: [{key, hex, count, paths}]}
nlohmann::json classification_json(const Classification& c);

// The winning folder of one item's vote counters: the most votes, and among
// equal counts the folder later in FOLDERS.
std::size_t winning_folder(const std::array<std::uint64_t, FOLDERS.size()>& votes);

// Three empty lists when there is no library table or its vectors are of
// another length than the model's; the store's, the embedder's or a folder
// prompt's error text otherwise. The table is read batch by batch.
boost::asio::awaitable<Result<Classification>> classify_library(ClassifySources sources);

}  // namespace tovimar
