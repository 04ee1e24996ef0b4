#include "classify/classification.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <tbb/parallel_for.h>

#include "classify/colors.hpp"
#include "embedder/embedder.hpp"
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
  Classifier(LabelList folders, std::shared_ptr<const LabelList> labels)
      : folders_(std::move(folders)), labels_(std::move(labels)) {}

  Status take(const RecordBatch& batch) {
    const TextColumn* ids = string_column(batch, "video_id");
    const TextColumn* paths = string_column(batch, "path");
    const TextColumn* thumbs = string_column(batch, "thumb");
    const VectorColumn* vectors = vector_column(batch, "vector");
    if (!ids || !paths || !thumbs || !vectors) return {};
    const std::size_t rows = batch.num_rows();
    std::vector<RowChoice> choices(rows);
    tbb::parallel_for(std::size_t{0}, rows, [&](std::size_t r) {
      if (vectors->is_null(r)) return;
      const std::span<const float> v(vectors->row(r), vectors->dim);
      choices[r] = RowChoice{*best_match(v, folders_), best_match(v, *labels_)};
    });
    for (std::size_t r = 0; r < rows; ++r) {
      if (vectors->is_null(r)) continue;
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
    // Each thumbnail is decoded and clustered once, on all cores.
    std::vector<std::size_t> named(items_.size(), PALETTE.size());
    tbb::parallel_for(std::size_t{0}, items_.size(), [&](std::size_t i) {
      const auto colors = dominant_colors(items_[i].thumb, item_colors);
      if (colors.empty()) return;
      if (auto rgb = parse_hex_color(colors.front())) named[i] = palette_order(color_name(*rgb).name);
    });
    std::vector<ColorGroup> groups(PALETTE.size());
    for (std::size_t p = 0; p < PALETTE.size(); ++p) groups[p] = {std::string(PALETTE[p].name), std::string(PALETTE[p].hex), {}};
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (named[i] < PALETTE.size()) groups[named[i]].paths.push_back(items_[i].path);
    std::erase_if(groups, [](const ColorGroup& g) { return g.paths.empty(); });
    return groups;
  }

  LabelList folders_;
  std::shared_ptr<const LabelList> labels_;
  std::unordered_map<std::string, std::size_t> index_;  // video_id -> item
  std::vector<Item> items_;                             // in the order the scan met them
};

Result<Classification> classify_table(ClassifySources sources, const Table& library) {
  auto embedder = TRY(ensure_embedder(sources.embedder));
  const Schema schema = TRY(library.schema());
  const auto dim = vector_column_dim(schema);
  if (!dim || *dim != embedder->config.embed_dim) return Classification{};

  LabelList folders;
  for (const auto& folder : FOLDERS) {
    auto v = embed_text(*embedder, folder.prompt);
    if (!v) return fail(v.error());
    folders.emplace_back(std::string(folder.name), std::move(*v));
  }
  Classifier classifier(std::move(folders), cached_label_vectors(sources.labels, embedder));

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
  auto classifying = [sources, table = *library]() { return classify_table(sources, table); };
  co_return co_await run_blocking(classifying);
}

}  // namespace tovimar
