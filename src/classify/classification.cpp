#include "classify/classification.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "classify/colors.hpp"
#include "embedder/embedder.hpp"
#include "store/store.hpp"
#include "store/vector_matrix.hpp"
#include "store/versioned_cache.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

// The library's items (a `video_id` each) in the order the scan met them, and
// the item of every row the scan read.

constexpr std::size_t item_colors = 3;

// LibraryItems built batch by batch.
class ItemsReader {
 public:
  // Adds the rows of `batch`: those where `counted(r)` to their items, the
  // others (and every row of a batch without the id, path or thumb column) to
  // none.
  template <class Counted>
  void add(const RecordBatch& batch, Counted&& counted) {
    const TextColumn* ids = string_column(batch, "video_id");
    const TextColumn* paths = string_column(batch, "path");
    const TextColumn* thumbs = string_column(batch, "thumb");
    const std::size_t rows = batch.num_rows();
    for (std::size_t r = 0; r < rows; ++r) {
      if (!ids || !paths || !thumbs || !counted(r)) {
        items_.item_of_row.push_back(LibraryItems::none);
        continue;
      }
      auto [at, added] = item_of_id_.try_emplace(ids->values[r], static_cast<std::uint32_t>(items_.paths.size()));
      if (added) {
        items_.paths.push_back(paths->values[r]);
        auto [thumb, new_thumb] =
            thumb_index_.try_emplace(thumbs->values[r], static_cast<std::uint32_t>(items_.thumbs.size()));
        if (new_thumb) items_.thumbs.push_back(thumbs->values[r]);
        items_.thumb.push_back(thumb->second);
      }
      items_.item_of_row.push_back(at->second);
    }
  }

  const LibraryItems& items() const { return items_; }
  LibraryItems take() && { return std::move(items_); }

 private:
  LibraryItems items_;
  std::unordered_map<std::string, std::uint32_t> item_of_id_;
  std::unordered_map<std::string, std::uint32_t> thumb_index_;
};

// The items of every row of the table, read from its id, path and thumb columns.
Result<LibraryItems> read_items(const Table& library) {
  ItemsReader reader;
  Query query;
  query.columns = {"video_id", "path", "thumb"};
  TRY_STATUS(library.scan(query, [&reader](RecordBatch batch) -> Status {
    reader.add(batch, [](std::size_t) { return true; });
    return {};
  }));
  return std::move(reader).take();
}

// The winners of one row's vector.
struct RowChoice {
  std::uint32_t folder = 0;
  std::uint32_t label = 0;  // `none` for no label
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
};

// Each item's folder votes and the labels its frames chose.
struct Tally {
  std::vector<std::array<std::uint64_t, FOLDERS.size()>> votes;
  std::vector<std::uint64_t> labels;  // bit i: label entry i was chosen by a frame

  // Counts the rows' choices for their items (rows of no item count nowhere).
  void add(std::span<const std::uint32_t> item_of_row, std::span<const RowChoice> choices, std::size_t items) {
    votes.resize(items);
    labels.resize(items);
    for (std::size_t r = 0; r < choices.size(); ++r) {
      const std::uint32_t item = item_of_row[r];
      if (item == LibraryItems::none) continue;
      ++votes[item][choices[r].folder];
      if (choices[r].label != RowChoice::none) labels[item] |= std::uint64_t{1} << choices[r].label;
    }
  }
};

nlohmann::json group_json(const ClassGroup& g) {
  return {{"key", g.key}, {"count", g.paths.size()}, {"paths", g.paths}};
}

std::vector<ClassGroup> by_count(std::vector<ClassGroup> groups) {
  std::erase_if(groups, [](const ClassGroup& g) { return g.paths.empty(); });
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ClassGroup& a, const ClassGroup& b) { return a.paths.size() > b.paths.size(); });
  return groups;
}

// Each item in the colour group of its thumbnail's dominant colour. Each
// distinct thumbnail file is decoded and clustered once (the colours of a file
// are always the same), on all cores.
std::vector<ColorGroup> color_groups(const LibraryItems& items) {
  std::vector<std::size_t> named(items.thumbs.size(), PALETTE.size());
  tbb::parallel_for(std::size_t{0}, items.thumbs.size(), [&](std::size_t t) {
    const auto colors = dominant_colors(items.thumbs[t], item_colors);
    if (colors.empty()) return;
    if (auto rgb = parse_hex_color(colors.front())) named[t] = palette_order(color_name(*rgb).name);
  });
  std::vector<ColorGroup> groups(PALETTE.size());
  for (std::size_t p = 0; p < PALETTE.size(); ++p) groups[p] = {std::string(PALETTE[p].name), std::string(PALETTE[p].hex), {}};
  for (std::size_t i = 0; i < items.paths.size(); ++i)
    if (const std::size_t n = named[items.thumb[i]]; n < PALETTE.size()) groups[n].paths.push_back(items.paths[i]);
  std::erase_if(groups, [](const ColorGroup& g) { return g.paths.empty(); });
  return groups;
}

class Classifier {
 public:
  Classifier(const LabelList& folders, std::shared_ptr<const LabelList> labels, std::size_t dim)
      : folders_(folders, dim), labels_(std::move(labels)), label_matrix_(*labels_, dim), dim_(dim) {}

  // The winners of a row's vector (of the classifier's length).
  RowChoice choose(const float* vector) const {
    const std::span<const float> v(vector, dim_);
    const auto label = label_matrix_.best_match(v);
    return RowChoice{static_cast<std::uint32_t>(*folders_.best_match(v)),
                     label ? static_cast<std::uint32_t>(*label) : RowChoice::none};
  }

  // The items with their rows' choices counted.
  Classification finish(const LibraryItems& items, const Tally& tally) const {
    Classification out;
    std::vector<ClassGroup> folders(FOLDERS.size());
    for (std::size_t f = 0; f < FOLDERS.size(); ++f) folders[f].key = FOLDERS[f].name;
    std::vector<ClassGroup> tags(labels_->size());
    for (std::size_t l = 0; l < labels_->size(); ++l) tags[l].key = (*labels_)[l].first;
    for (std::size_t i = 0; i < items.paths.size(); ++i) {
      folders[winning_folder(tally.votes[i])].paths.push_back(items.paths[i]);
      for (std::size_t l = 0; l < labels_->size(); ++l)
        if (tally.labels[i] >> l & 1) tags[l].paths.push_back(items.paths[i]);
    }
    out.folders = by_count(std::move(folders));
    out.tags = by_count(std::move(tags));
    if (out.tags.size() > max_tag_groups) out.tags.resize(max_tag_groups);
    out.colors = color_groups(items);
    return out;
  }

 private:
  LabelMatrix folders_;
  std::shared_ptr<const LabelList> labels_;
  LabelMatrix label_matrix_;
  std::size_t dim_;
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
// (kept for searches) and the items from those kept for the table's state
// (read from its rows when none are), instead of both from the rows. The copy
// holds one row per table row in the scan's order when the vector column holds
// a value in every row and the table stayed at one version from before the
// copy was taken to after the items were found; nothing otherwise (or on any
// read failure), and the caller reads the rows' own vectors.
std::optional<Classification> classify_from_copy(const Table& library, const Schema& schema,
                                                 const Classifier& classifier, LibraryItemsCache& kept_items) {
  const Field* field = schema.find("vector");
  if (!field || field->type != ColumnType::vector || field->nullable) return std::nullopt;
  const auto before = table_mark(library);
  if (!before) return std::nullopt;
  const auto copy = library.vectors();
  if (!copy || !*copy) return std::nullopt;
  const VectorMatrix& matrix = **copy;
  const auto items = kept_items.get_or_build(*before, [&] { return read_items(library); });
  if (!items) return std::nullopt;
  const auto after = library.version();
  if (!after || *after != before->version || (*items)->item_of_row.size() != matrix.rows()) return std::nullopt;

  std::vector<RowChoice> choices(matrix.rows());
  const auto& chunks = matrix.chunks();
  std::vector<std::size_t> first_row(chunks.size());
  for (std::size_t c = 1; c < chunks.size(); ++c) first_row[c] = first_row[c - 1] + chunks[c - 1]->rowids.size();
  tbb::parallel_for(std::size_t{0}, chunks.size(), [&](std::size_t c) {
    const VectorChunk& chunk = *chunks[c];
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunk.rowids.size(), 256), [&](const auto& range) {
      for (std::size_t r = range.begin(); r != range.end(); ++r)
        choices[first_row[c] + r] = classifier.choose(chunk.data.data() + r * matrix.dim());
    });
  });
  Tally tally;
  tally.add((*items)->item_of_row, choices, (*items)->paths.size());
  return classifier.finish(**items, tally);
}

// The classification from the rows' own vectors, batch by batch (rows without
// a vector count for no item).
Result<Classification> classify_from_rows(const Table& library, const Classifier& classifier) {
  ItemsReader reader;
  Tally tally;
  Query query;
  query.columns = {"video_id", "path", "thumb", "vector"};
  TRY_STATUS(library.scan(query, [&](RecordBatch batch) -> Status {
    const VectorColumn* vectors = vector_column(batch, "vector");
    if (!vectors) return {};
    const std::size_t first = reader.items().item_of_row.size();
    reader.add(batch, [vectors](std::size_t r) { return !vectors->is_null(r); });
    const std::span<const std::uint32_t> item_of_row = std::span(reader.items().item_of_row).subspan(first);
    std::vector<RowChoice> choices(batch.num_rows());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, choices.size(), 256), [&](const auto& range) {
      for (std::size_t r = range.begin(); r != range.end(); ++r)
        if (item_of_row[r] != LibraryItems::none) choices[r] = classifier.choose(vectors->row(r));
    });
    tally.add(item_of_row, choices, reader.items().paths.size());
    return {};
  }));
  return classifier.finish(reader.items(), tally);
}

Result<Classification> classify_table(ClassifySources sources, const Table& library) {
  auto embedder = TRY(ensure_embedder(sources.embedder));
  const Schema schema = TRY(library.schema());
  const auto dim = vector_column_dim(schema);
  if (!dim || *dim != embedder->config.embed_dim) return Classification{};

  auto folders = TRY(folder_vectors(sources.labels, embedder));
  const Classifier classifier(*folders, cached_label_vectors(sources.labels, embedder), *dim);
  if (auto done = classify_from_copy(library, schema, classifier, sources.items)) return std::move(*done);
  return classify_from_rows(library, classifier);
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
