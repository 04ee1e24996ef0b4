#pragma once
// The catalogue of downloadable models: each model's id (also its folder name and
// the path segment of its download URLs) and its files in download order, each
// with its exact size and the SHA-256 of its content as the model server publishes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <filesystem>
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

// The catalogue in its fixed order.
std::vector<ModelEntry> model_catalog();

// The entry whose id equals `id` byte for byte.
std::optional<ModelEntry> find_catalog_model(std::string_view id);

// Sum of the sizes of a model's files.
std::uint64_t model_total_size(const ModelEntry& model);

// Replaces the catalogue for the rest of the process (tests serve small files of their own);
// nothing restores the built-in table.
void replace_model_catalog(std::vector<ModelEntry> catalog);

// Reads a catalogue file for the whole-program tests: a JSON array of
// {"id", "files": [{"name", "sha256", "size"}]}. Its models take the place of the
// built-in entries of the same id (in their order); others are appended.
Result<std::vector<ModelEntry>> catalog_with_overrides(const std::filesystem::path& file);

}  // namespace tovimar
