#include "classify/classification.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "classify/colors.hpp"
#include "embedder/embedder.hpp"
#include "store/store.hpp"
#include "store/vector_matrix.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

constexpr std::size_t item_colors = 3;

// One item (a `video_id`) as the scan met it.
struct Item {
  std::string path;
  std::string thumb;
  std::array<std::uint64_t, FOLDERS.size()> votes{};
  std::uint64_t labels = 0;  // bit i: label entry i was chosen by a frame
};

// The winners of each row of one batch, computed in parallel.
struct RowChoice {
  std::size_t folder = 0;
  std::optional<std::size_t> label;
};

nlohmann::json group_json(const ClassGroup& g) {
  return {{"key", g.key}, {"count", g.paths.size()}, {"paths", g.paths}};
}

class Classifier {
 public:
  Classifier(const LabelList& folders, std::shared_ptr<const LabelList> labels, std::size_t dim)
      : folders_(folders, dim), labels_(std::move(labels)), label_matrix_(*labels_, dim) {}

  // A batch of the table with its vectors.
  Status take(const RecordBatch& batch) {
    const VectorColumn* vectors = vector_column(batch, "vector");
    if (!vectors) return {};
    std::vector<const float*> rows(batch.num_rows());
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = vectors->is_null(r) ? nullptr : vectors->row(r);
    return take(batch, rows, vectors->dim);
  }

  // A batch of the table without its vectors, and each row's vector (null for none).
  Status take(const RecordBatch& batch, std::span<const float* const> vectors, std::size_t dim) {
    const TextColumn* ids = string_column(batch, "video_id");
    const TextColumn* paths = string_column(batch, "path");
    const TextColumn* thumbs = string_column(batch, "thumb");
    if (!ids || !paths || !thumbs) return {};
    const std::size_t rows = batch.num_rows();
    std::vector<RowChoice> choices(rows);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, 256), [&](const auto& range) {
      for (std::size_t r = range.begin(); r != range.end(); ++r) {
        if (!vectors[r]) continue;
        const std::span<const float> v(vectors[r], dim);
        choices[r] = RowChoice{*folders_.best_match(v), label_matrix_.best_match(v)};
      }
    });
    for (std::size_t r = 0; r < rows; ++r) {
      if (!vectors[r]) continue;
      auto [at, added] = index_.try_emplace(ids->values[r], items_.size());
      if (added) items_.push_back(Item{paths->values[r], thumbs->values[r]});
      Item& item = items_[at->second];
      ++item.votes[choices[r].folder];
      if (choices[r].label) item.labels |= std::uint64_t{1} << *choices[r].label;
    }
    return {};
  }

  Classification finish() const {
    Classification out;
    std::vector<ClassGroup> folders(FOLDERS.size());
    for (std::size_t f = 0; f < FOLDERS.size(); ++f) folders[f].key = FOLDERS[f].name;
    std::vector<ClassGroup> tags(labels_->size());
    for (std::size_t l = 0; l < labels_->size(); ++l) tags[l].key = (*labels_)[l].first;
    for (const auto& item : items_) {
      folders[winning_folder(item.votes)].paths.push_back(item.path);
      for (std::size_t l = 0; l < labels_->size(); ++l)
        if (item.labels >> l & 1) tags[l].paths.push_back(item.path);
    }
    out.folders = by_count(std::move(folders));
    out.tags = by_count(std::move(tags));
    if (out.tags.size() > max_tag_groups) out.tags.resize(max_tag_groups);
    out.colors = color_groups();
    return out;
  }

 private:
  static std::vector<ClassGroup> by_count(std::vector<ClassGroup> groups) {
    std::erase_if(groups, [](const ClassGroup& g) { return g.paths.empty(); });
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ClassGroup& a, const ClassGroup& b) { return a.paths.size() > b.paths.size(); });
    return groups;
  }

  std::vector<ColorGroup> color_groups() const {
    // Each distinct thumbnail file is decoded and clustered once (the colours
    // of a file are always the same), on all cores.
    std::unordered_map<std::string_view, std::size_t> thumb_of;
    std::vector<std::string_view> thumbs;
    std::vector<std::size_t> item_thumb(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      auto [it, added] = thumb_of.try_emplace(items_[i].thumb, thumbs.size());
      if (added) thumbs.push_back(items_[i].thumb);
      item_thumb[i] = it->second;
    }
    std::vector<std::size_t> named(thumbs.size(), PALETTE.size());
    tbb::parallel_for(std::size_t{0}, thumbs.size(), [&](std::size_t t) {
      const auto colors = dominant_colors(std::string(thumbs[t]), item_colors);
      if (colors.empty()) return;
      if (auto rgb = parse_hex_color(colors.front())) named[t] = palette_order(color_name(*rgb).name);
    });
    std::vector<ColorGroup> groups(PALETTE.size());
    for (std::size_t p = 0; p < PALETTE.size(); ++p) groups[p] = {std::string(PALETTE[p].name), std::string(PALETTE[p].hex), {}};
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (const std::size_t n = named[item_thumb[i]]; n < PALETTE.size()) groups[n].paths.push_back(items_[i].path);
    std::erase_if(groups, [](const ColorGroup& g) { return g.paths.empty(); });
    return groups;
  }

  LabelMatrix folders_;
  std::shared_ptr<const LabelList> labels_;
  LabelMatrix label_matrix_;
  std::unordered_map<std::string, std::size_t> index_;  // video_id -> item
  std::vector<Item> items_;                             // in the order the scan met them
};

// The folders' prompt vectors, embedded once per embedder (a failure keeps nothing).
Result<std::shared_ptr<const LabelList>> folder_vectors(LabelVectorSlot& slot, const std::shared_ptr<Embedder>& embedder) {
  std::lock_guard lock(slot.mutex);
  const bool same_embedder = !slot.folders_made_by.owner_before(embedder) && !embedder.owner_before(slot.folders_made_by);
  if (slot.folders && same_embedder) return slot.folders;
  auto folders = std::make_shared<LabelList>();
  for (const auto& folder : FOLDERS) {
    auto v = embed_text(*embedder, folder.prompt);
    if (!v) return fail(v.error());
    folders->emplace_back(std::string(folder.name), std::move(*v));
  }
  slot.folders = std::move(folders);
  slot.folders_made_by = embedder;
  return slot.folders;
}

// The classification with the vectors read from the table's in-memory copy
// (kept for searches) instead of from its rows. The copy holds one row per
// table row in the scan's order when the vector column holds a value in every
// row and the table stayed at one version from before the copy was taken to
// after the scan; nothing otherwise (or on any read failure), and the caller
// reads the rows' own vectors.
std::optional<Classification> classify_from_copy(const Table& library, const Schema& schema, Classifier classifier) {
  const Field* field = schema.find("vector");
  if (!field || field->type != ColumnType::vector || field->nullable) return std::nullopt;
  const auto before = library.version();
  if (!before) return std::nullopt;
  const auto copy = library.vectors();
  if (!copy || !*copy) return std::nullopt;
  const VectorMatrix& matrix = **copy;
  const auto& chunks = matrix.chunks();
  std::size_t chunk = 0, in_chunk = 0, seen = 0;
  bool overrun = false;
  Query query;
  query.columns = {"video_id", "path", "thumb"};
  auto take = [&](RecordBatch batch) -> Status {
    std::vector<const float*> rows(batch.num_rows(), nullptr);
    for (auto& row : rows) {
      while (chunk < chunks.size() && in_chunk == chunks[chunk]->rowids.size()) ++chunk, in_chunk = 0;
      if (chunk == chunks.size()) {
        overrun = true;
        return fail("the vector copy holds fewer rows than the table");
      }
      row = chunks[chunk]->data.data() + in_chunk++ * matrix.dim();
    }
    seen += rows.size();
    return classifier.take(batch, rows, matrix.dim());
  };
  if (!library.scan(query, take) || overrun) return std::nullopt;
  const auto after = library.version();
  if (!after || *after != *before || seen != matrix.rows()) return std::nullopt;
  return classifier.finish();
}

Result<Classification> classify_table(ClassifySources sources, const Table& library) {
  auto embedder = TRY(ensure_embedder(sources.embedder));
  const Schema schema = TRY(library.schema());
  const auto dim = vector_column_dim(schema);
  if (!dim || *dim != embedder->config.embed_dim) return Classification{};

  auto folders = TRY(folder_vectors(sources.labels, embedder));
  const auto labels = cached_label_vectors(sources.labels, embedder);
  if (auto done = classify_from_copy(library, schema, Classifier(*folders, labels, *dim))) return std::move(*done);

  Classifier classifier(*folders, labels, *dim);
  Query query;
  query.columns = {"video_id", "path", "thumb", "vector"};
  TRY_STATUS(library.scan(query, [&classifier](RecordBatch batch) { return classifier.take(batch); }));
  return classifier.finish();
}

}  // namespace

std::size_t winning_folder(const std::array<std::uint64_t, FOLDERS.size()>& votes) {
  std::size_t best = 0;
  for (std::size_t f = 1; f < votes.size(); ++f)
    if (votes[f] >= votes[best]) best = f;
  return best;
}

nlohmann::json classification_json(const Classification& c) {
  nlohmann::json folders = nlohmann::json::array(), tags = nlohmann::json::array(), colors = nlohmann::json::array();
  for (const auto& g : c.folders) folders.push_back(group_json(g));
  for (const auto& g : c.tags) tags.push_back(group_json(g));
  for (const auto& g : c.colors)
    colors.push_back({{"key", g.key}, {"hex", g.hex}, {"count", g.paths.size()}, {"paths", g.paths}});
  return {{"folders", folders}, {"tags", tags}, {"colors", colors}};
}

boost::asio::awaitable<Result<Classification>> classify_library(ClassifySources sources) {
  auto connecting = sources.store.connect();
  CO_TRY(StoreConnection conn, co_await std::move(connecting));
  auto opening = open_library_table(conn);
  CO_TRY(std::optional<Table> library, co_await std::move(opening));
  if (!library) co_return Classification{};
  // The table stays open, as for searches, so its in-memory vector copy is
  // there for the next classification (and search) without a new read.
  sources.store.keep_library_table(*library);
  auto classifying = [sources, table = *library]() { return classify_table(sources, table); };
  co_return co_await run_blocking(classifying);
}

}  // namespace tovimar
