#pragma once
// Where model files live: one folder per model id under `models` in the data folder,
// and, in a development build, under the source tree's resources/models.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

class App;
class ModelCatalog;
namespace fs = std::filesystem;

// The model's download folder (the `models` folder is created; the model's own folder is not).
Result<fs::path> model_dir(std::string_view id);

// The model's folder in the source tree's resources/models (development builds only).
std::optional<fs::path> development_model_dir(std::string_view id);

// An existing file of a model: the download folder first, then the development model folder.
std::optional<fs::path> model_file(std::string_view id, std::string_view name);

// Whether every catalogue file of the model is present: in the download folder with its exact
// size, or else (existence only) in the development model folder.
bool model_installed(const ModelCatalog& catalog, std::string_view id);

// Ids of the installed catalogue models, in catalogue order.
std::vector<std::string> installed_model_ids(const ModelCatalog& catalog);

}  // namespace tovimar
