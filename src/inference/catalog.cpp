/*
 * Holds the list of downloadable models and the files each consists of. The list starts from a
 * table compiled into the program, folded from flat rows into one entry per model, and can be
 * exchanged as a whole through ModelCatalog::replace. catalog_with_overrides builds such a list by
 * laying a JSON file over a given catalogue; it works on its own copy and leaves installing the
 * result to the caller. ModelCatalog guards its list with a mutex and hands out copies.
 */
#include "inference/catalog.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

namespace tovimar {

namespace {

// Digest of a file that has not been published on the model server yet: no content
// hashes to it, so such a file fails verification instead of being trusted.
constexpr const char* unpublished = "0000000000000000000000000000000000000000000000000000000000000000";

// One file of a model. Rows of the same model must stand together, and the first row of the table
// must name its model, because an unnamed row is added to the entry before it.
struct Row {
  const char* model;  // empty: same model as the row above
  const char* file;
  std::uint64_t size;
  const char* sha256;
};

// One row per file, in download order.
constexpr Row builtin_rows[] = {
    {"mobileclip-s2", "vision.onnx", 146'541'290, unpublished},
    {"", "text.onnx", 255'061'617, unpublished},
    {"", "tokenizer.json", 3'642'073, unpublished},
    {"", "config.json", 356, unpublished},
    {"siglip-b16", "vision.onnx", 371'794'403, unpublished},
    {"", "text.onnx", 441'308'817, unpublished},
    {"", "tokenizer.json", 2'398'744, unpublished},
    {"", "config.json", 338, unpublished},
    {"migan", "migan.onnx", 28'079'181, unpublished},
    {"chatterbox-turbo", "embed_tokens_q4f16.onnx", 2'548, unpublished},
    {"", "embed_tokens_q4f16.onnx_data", 33'648'688, unpublished},
    {"", "language_model_q4f16.onnx", 276'803, unpublished},
    {"", "language_model_q4f16.onnx_data", 183'981'430, unpublished},
    {"", "speech_encoder_q4f16.onnx", 1'217'655, unpublished},
    {"", "speech_encoder_q4f16.onnx_data", 177'289'008, unpublished},
    {"", "conditional_decoder_q4f16.onnx", 2'394'210, unpublished},
    {"", "conditional_decoder_q4f16.onnx_data", 162'996'136, unpublished},
    {"", "tokenizer.json", 3'562'272, unpublished},
    {"", "config.json", 1'188, unpublished},
    {"", "generation_config.json", 55, unpublished},
    {"", "preprocessor_config.json", 130, unpublished},
    {"", "tokenizer_config.json", 414, unpublished},
    {"chatterbox-multilingual", "embed_tokens.onnx", 13'286, unpublished},
    {"", "embed_tokens.onnx_data", 68'390'912, unpublished},
    {"", "language_model_q4f16.onnx", 229'388, unpublished},
    {"", "language_model_q4f16.onnx_data", 304'737'408, unpublished},
    {"", "speech_encoder.onnx", 1'184'608, unpublished},
    {"", "speech_encoder.onnx_data", 591'274'880, unpublished},
    {"", "conditional_decoder.onnx", 6'350'448, unpublished},
    {"", "conditional_decoder.onnx_data", 533'970'816, unpublished},
    {"", "tokenizer.json", 71'798, unpublished},
    {"", "Cangjie5_TC.json", 1'920'163, unpublished},
    {"yolox", "yolox.onnx", 20'219'662, unpublished},
    {"whisper-base", "ggml-base.bin", 147'951'465, unpublished},
    {"caption-internvl3-1b", "model.gguf", 675'206'560, unpublished},
    {"", "mmproj.gguf", 332'567'840, unpublished},
    {"faces-yunet-sface", "yunet.onnx", 232'589, unpublished},
    {"", "sface.onnx", 38'696'353, unpublished},
    {"ocr-ppocrv6-tiny", "det.onnx", 1'829'618, unpublished},
    {"", "rec.onnx", 4'489'813, unpublished},
    {"text-e5-small", "model.onnx", 118'308'185, unpublished},
    {"", "tokenizer.json", 17'082'730, unpublished},
};

std::vector<ModelEntry> builtin_catalog() {
  std::vector<ModelEntry> out;
  for (const Row& r : builtin_rows) {
    // A named row opens a new entry; the file of every row, named or not, then goes to the newest
    // entry. The four rows from mobileclip-s2 on thus become one model with four files.
    if (*r.model) out.push_back(ModelEntry{r.model, {}});
    out.back().files.push_back(ModelFileEntry{r.file, r.sha256, r.size});
  }
  return out;
}

}  // namespace

ModelCatalog::ModelCatalog() : models_(builtin_catalog()) {}

// Answers a copy made under the lock, so the caller can go through it while another thread
// replaces the list.
std::vector<ModelEntry> ModelCatalog::models() const {
  std::lock_guard l(mutex_);
  return models_;
}

// Compares the id exactly and answers a copy of the first match. A later replace does not change
// an entry already handed out.
std::optional<ModelEntry> ModelCatalog::find(std::string_view id) const {
  std::lock_guard l(mutex_);
  for (const auto& m : models_)
    if (m.id == id) return m;
  return std::nullopt;
}

// Swaps the whole list under the lock: a reader gets either the old list or the new one, not a
// mixture.
void ModelCatalog::replace(std::vector<ModelEntry> models) {
  std::lock_guard l(mutex_);
  models_ = std::move(models);
}

// Sum in bytes of the listed sizes, not of what is on disk; for faces-yunet-sface it is 232,589 +
// 38,696,353 = 38,928,942. A model without files gives 0.
std::uint64_t model_total_size(const ModelEntry& model) {
  std::uint64_t total = 0;
  for (const auto& f : model.files) total += f.size;
  return total;
}

// All or nothing: the first malformed entry fails the call, and entries merged before it are lost
// with the local copy. An empty array answers the catalogue unchanged.
Result<std::vector<ModelEntry>> catalog_with_overrides(std::vector<ModelEntry> catalog,
                                                       const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read " + file.string());
  // Parsing with exceptions turned off gives a discarded value for broken JSON. That is not an
  // array, so the next check reports syntax errors too.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_array()) return fail("a model catalogue must be a JSON array");
  for (const auto& m : doc) {
    // The contains tests must come before each lookup, because reading a missing key of a constant
    // JSON object is undefined.
    if (!m.is_object() || !m.contains("id") || !m["id"].is_string() || !m.contains("files") || !m["files"].is_array())
      return fail("a catalogue entry needs an id and files");
    ModelEntry entry{m["id"].get<std::string>(), {}};
    for (const auto& f : m["files"]) {
      // The size must be a non-negative whole number: -1 and 12.5 are both refused.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("sha256") ||
          !f["sha256"].is_string() || !f.contains("size") || !f["size"].is_number_unsigned())
        return fail("a catalogue file needs a name, a sha256 and a size");
      entry.files.push_back({f["name"].get<std::string>(), f["sha256"].get<std::string>(), f["size"].get<std::uint64_t>()});
    }
    auto same = std::find_if(catalog.begin(), catalog.end(), [&](const ModelEntry& e) { return e.id == entry.id; });
    // An override replaces the whole entry and does not merge files: one that lists only
    // vision.onnx for siglip-b16 leaves that model with a single file. A known id keeps its place
    // in the list, a new one goes to the end, and if the JSON names an id twice the later entry
    // wins.
    if (same != catalog.end()) *same = std::move(entry);
    else catalog.push_back(std::move(entry));
  }
  return catalog;
}

}  // namespace tovimar
