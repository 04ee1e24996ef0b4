#pragma once
// The catalogue of downloadable models: each model's id (also its folder name and
// the path segment of its download URLs) and its files in download order, each
// with its exact size and the SHA-256 of its content as the model server publishes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <filesystem>
#include <mutex>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

struct ModelFileEntry {
  std::string name;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;
};

struct ModelEntry {
  std::string id;
  std::vector<ModelFileEntry> files;
};

// The catalogue an application downloads from and checks its model files
// against: the built-in table unless another was given (tests serve small
// files of their own).
class ModelCatalog {
 public:
  ModelCatalog();

  // The catalogue in its fixed order.
  std::vector<ModelEntry> models() const;
  // The entry whose id equals `id` byte for byte.
  std::optional<ModelEntry> find(std::string_view id) const;
  void replace(std::vector<ModelEntry> models);

 private:
  mutable std::mutex mutex_;
  std::vector<ModelEntry> models_;
};

// Sum of the sizes of a model's files.
std::uint64_t model_total_size(const ModelEntry& model);

// Reads a catalogue file for the whole-program tests: a JSON array of
// {"id", "files": [{"name", "sha256", "size"}]}. Its models take the place of the
// entries of `base` of the same id (in their order); others are appended.
Result<std::vector<ModelEntry>> catalog_with_overrides(std::vector<ModelEntry> base,
                                                       const std::filesystem::path& file);

}  // namespace tovimar
