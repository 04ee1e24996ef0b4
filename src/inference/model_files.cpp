/*
 * Finds where a model's files live and decides whether a model is installed. Lookups try the
 * application data folder first and then, in builds that allow it, the development tree. The two
 * places are judged separately, so files split between them do not add up to an installed model.
 */
#include "inference/model_files.hpp"


#include "inference/catalog.hpp"
#include "models_config.hpp"
#include "platform/base_dirs.hpp"

namespace tovimar {

namespace {

// The file system reports metadata for the path (symbolic links followed).
bool has_metadata(const fs::path& p) {
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::optional<fs::path> development_model_dir(std::string_view id) {
  if (!build::development_lookups) return std::nullopt;
  return development_tree() / "resources" / "models" / std::string(id);
}

Result<fs::path> model_dir(std::string_view id) {
  auto data = data_dir();
  if (!data) return fail("the application data folder could not be determined (no home folder)");
  fs::path models = *data / "models";
  std::error_code ec;
  // Even a plain lookup creates the shared models folder, but the model's own folder is left to
  // the downloader.
  fs::create_directories(models, ec);
  if (ec) return fail(ec.message());
  return models / std::string(id);
}

std::optional<fs::path> model_file(std::string_view id, std::string_view name) {
  if (auto dir = model_dir(id)) {
    fs::path p = *dir / std::string(name);
    if (has_metadata(p)) return p;
  }
  if (auto dev = development_model_dir(id)) {
    fs::path p = *dev / std::string(name);
    if (has_metadata(p)) return p;
  }
  return std::nullopt;
}

bool model_installed(const ModelCatalog& catalog, std::string_view id) {
  auto model = catalog.find(id);
  if (!model) return false;
  if (auto dir = model_dir(id)) {
    bool complete = true;
    for (const auto& f : model->files) {
      std::error_code ec;
      auto size = fs::file_size(*dir / f.name, ec);
      // An exact size is required here, whereas the development copy below only has to exist.
      if (ec || size != f.size) {
        complete = false;
        break;
      }
    }
    if (complete) return true;
  }
  auto dev = development_model_dir(id);
  if (!dev) return false;
  for (const auto& f : model->files)
    if (!has_metadata(*dev / f.name)) return false;
  return true;
}

std::vector<std::string> installed_model_ids(const ModelCatalog& catalog) {
  std::vector<std::string> ids;
  for (const auto& m : catalog.models())
    if (model_installed(catalog, m.id)) ids.push_back(m.id);
  return ids;
}

}  // namespace tovimar
