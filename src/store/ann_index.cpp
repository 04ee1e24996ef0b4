#include "store/ann_index.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "util/atomic_file.hpp"

namespace tovimar {

namespace {

// While building, each graph node stores a pointer to its row in the snapshot;
// the query is passed the same way, so both sides of the distance are read
// through one indirection with the same kernel as the exact search.
float row_distance(const void* a, const void* b, const void* dim) {
  const float* x;
  const float* y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return squared_l2(x, y, *static_cast<const std::size_t*>(dim));
}

class RowPointerSpace : public hnswlib::SpaceInterface<float> {
 public:
  explicit RowPointerSpace(std::size_t dim) : dim_(dim) {}
  std::size_t get_data_size() override { return sizeof(const float*); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &row_distance; }
  void* get_dist_func_param() override { return &dim_; }

 private:
  std::size_t dim_;
};

constexpr char file_magic[8] = {'T', 'V', 'A', 'N', 'N', 'G', 'R', '1'};

struct FileHeader {
  char magic[8];
  std::uint32_t dim;
  std::uint32_t m0;
  std::uint32_t m;
  std::int32_t top_level;
  std::uint64_t nodes;
  std::uint64_t upper_words;
  std::uint32_t entry;
  std::uint32_t recall_mark;  // 0: not measured; else 1 + the measured recall in thousandths
};
static_assert(std::endian::native == std::endian::little, "graph files are little-endian");

// Per-thread marks of the nodes one search has seen; a new search moves the
// tag on instead of clearing the marks.
struct Visited {
  std::vector<std::uint16_t> mark;
  std::uint16_t tag = 0;
  void begin(std::size_t n) {
    if (mark.size() < n) {
      mark.assign(n, 0);
      tag = 0;
    }
    if (++tag == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      tag = 1;
    }
  }
};

inline void prefetch_row(const float* row, std::size_t bytes) {
  const char* p = reinterpret_cast<const char*>(row);
  for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

struct Candidate {
  float distance;
  std::uint32_t node;
  friend bool operator<(const Candidate& a, const Candidate& b) { return a.distance < b.distance; }
  friend bool operator>(const Candidate& a, const Candidate& b) { return a.distance > b.distance; }
};

}  // namespace

// The graph in flat arrays: node i is row `rows[i]` (row id `labels[i]`); its
// ground-layer list is a count followed by `m0` slots, and a node on upper
// layers has, from `upper_at[i]`, one list of a count and `m` slots per layer.
struct AnnIndex::Graph {
  std::uint32_t dim = 0;
  std::uint32_t m0 = 0;
  std::uint32_t m = 0;
  std::uint32_t entry = 0;
  std::int32_t top_level = -1;
  std::vector<std::int64_t> labels;
  std::vector<const float*> rows;
  std::vector<std::uint32_t> ground;
  std::vector<std::uint8_t> levels;
  std::vector<std::uint32_t> upper_at;
  std::vector<std::uint32_t> upper;

  std::size_t nodes() const { return labels.size(); }
  const std::uint32_t* ground_of(std::uint32_t node) const { return ground.data() + std::size_t{node} * (1 + m0); }
  const std::uint32_t* upper_of(std::uint32_t node, int level) const {
    return upper.data() + upper_at[node] + static_cast<std::size_t>(level - 1) * (1 + m);
  }

  // Every link names a node, every count fits its list, every layer is within
  // the top one: a graph read from a file is checked before it is searched.
  bool well_formed() const {
    const std::size_t n = nodes();
    if (n == 0) return top_level == -1;
    if (entry >= n || top_level < 0 || levels[entry] != top_level) return false;
    auto list_ok = [&](const std::uint32_t* list, std::uint32_t slots) {
      if (list[0] > slots) return false;
      for (std::uint32_t j = 1; j <= list[0]; ++j)
        if (list[j] >= n) return false;
      return true;
    };
    std::size_t upper_words = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!list_ok(ground_of(i), m0) || levels[i] > top_level) return false;
      if (levels[i] == 0) continue;
      if (upper_at[i] != upper_words) return false;
      upper_words += std::size_t{levels[i]} * (1 + m);
      if (upper_words > upper.size()) return false;
      for (int l = 1; l <= levels[i]; ++l)
        if (!list_ok(upper_of(i, l), m)) return false;
    }
    return upper_words == upper.size();
  }
};

AnnIndex::~AnnIndex() = default;

std::size_t AnnIndex::size() const { return graph_ ? graph_->nodes() : 0; }

std::shared_ptr<const AnnIndex> AnnIndex::build(std::shared_ptr<const VectorMatrix> rows, AnnParams params) {
  std::shared_ptr<AnnIndex> index(new AnnIndex());
  const std::size_t n = rows->rows();
  const std::size_t dim = rows->dim();
  auto g = std::make_unique<Graph>();
  g->dim = static_cast<std::uint32_t>(dim);
  {
    RowPointerSpace space(dim);
    hnswlib::HierarchicalNSW<float> hnsw(&space, std::max<std::size_t>(n, 1), params.m, params.ef_construction);
    struct Item {
      const float* row;
      std::int64_t rowid;
    };
    std::vector<Item> items;
    items.reserve(n);
    for (const auto& chunk : rows->chunks())
      for (std::size_t r = 0; r < chunk->rowids.size(); ++r)
        items.push_back({chunk->data.data() + r * dim, chunk->rowids[r]});
    // The first node alone, so the parallel inserts find an entry point.
    if (!items.empty()) hnsw.addPoint(&items[0].row, static_cast<hnswlib::labeltype>(items[0].rowid));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(1, std::max<std::size_t>(items.size(), 1), 64),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i < range.end(); ++i)
                          hnsw.addPoint(&items[i].row, static_cast<hnswlib::labeltype>(items[i].rowid));
                      });
    // The builder's lookup tables are of no use to searches: free them before copying.
    std::unordered_map<hnswlib::labeltype, hnswlib::tableint>().swap(hnsw.label_lookup_);
    std::vector<std::mutex>().swap(hnsw.link_list_locks_);
    std::vector<Item>().swap(items);

    const std::size_t count = hnsw.cur_element_count;
    g->m0 = static_cast<std::uint32_t>(hnsw.maxM0_);
    g->m = static_cast<std::uint32_t>(hnsw.maxM_);
    g->labels.resize(count);
    g->rows.resize(count);
    g->levels.resize(count);
    g->upper_at.resize(count);
    g->ground.resize(count * (1 + g->m0));
    for (std::size_t i = 0; i < count; ++i) {
      const auto node = static_cast<hnswlib::tableint>(i);
      auto* ground = hnsw.get_linklist0(node);
      auto* to = g->ground.data() + i * (1 + g->m0);
      to[0] = hnsw.getListCount(ground);
      std::memcpy(to + 1, ground + 1, to[0] * sizeof(std::uint32_t));
      g->labels[i] = static_cast<std::int64_t>(hnsw.getExternalLabel(node));
      std::memcpy(&g->rows[i], hnsw.getDataByInternalId(node), sizeof(const float*));
      const int level = hnsw.element_levels_[i];
      g->levels[i] = static_cast<std::uint8_t>(level);
      g->upper_at[i] = static_cast<std::uint32_t>(g->upper.size());
      for (int l = 1; l <= level; ++l) {
        auto* list = hnsw.get_linklist(node, l);
        const std::uint32_t c = hnsw.getListCount(list);
        g->upper.push_back(c);
        g->upper.insert(g->upper.end(), list + 1, list + 1 + c);
        g->upper.resize(g->upper.size() + (g->m - c), 0);
      }
    }
    g->entry = count ? hnsw.enterpoint_node_ : 0;
    g->top_level = count ? hnsw.maxlevel_ : -1;
  }
  index->graph_ = std::move(g);
  index->max_rowid_ = rows->max_rowid();
  index->rows_ = std::move(rows);
  index->recall_ = index->sample_recall();
  return index;
}

double AnnIndex::sample_recall() const {
  const VectorMatrix& m = *rows_;
  const std::size_t n = m.rows();
  if (n == 0) return 1.0;
  constexpr std::size_t samples = 32;
  const std::size_t k = std::min<std::size_t>(50, n);
  std::vector<const float*> queries;
  std::size_t at = 0, next = 0, taken = 0;
  for (const auto& chunk : m.chunks())
    for (std::size_t r = 0; r < chunk->rowids.size(); ++r, ++at)
      if (at == next && taken < samples) {
        queries.push_back(chunk->data.data() + r * m.dim());
        next = ++taken * n / std::min(n, samples);
      }
  double found = 0;
  for (const float* q : queries) {
    const auto exact = nearest_exact(m, q, k);
    if (exact.empty()) continue;
    // An answer as near as the k-th true neighbour counts, so rows with equal
    // vectors may stand in for each other.
    const float limit = exact.back().distance;
    const auto approx = search(q, k);
    found += static_cast<double>(std::count_if(approx.begin(), approx.end(),
                                               [&](const Neighbour& a) { return a.distance <= limit; })) /
             static_cast<double>(exact.size());
  }
  return queries.empty() ? 1.0 : found / static_cast<double>(queries.size());
}

bool AnnIndex::covers(const VectorMatrix& m) const {
  // Row ids are never reused: a row added since has a larger id than every
  // row of the graph, so equal largest ids and equal counts mean equal rows.
  return m.rows() == size() && m.max_rowid() == max_rowid_;
}

std::size_t AnnIndex::search_breadth(std::size_t rows, std::size_t k) {
  // Measured on clustered unit vectors of 768 values (bench/ann, k = 120, 200
  // queries off the rows): at a million rows recall@50 is 0.981 with 12 per
  // doubling (239) and 0.992 with 16 (319). Uniform noise stays far below at
  // any breadth short of a full scan; such a graph is not trusted.
  const double scale = std::log2(static_cast<double>(std::max<std::size_t>(rows, 2)));
  const auto base = static_cast<std::size_t>(16.0 * scale);
  return std::max(k + k / 2, base);
}

std::vector<Neighbour> AnnIndex::search(const float* query, std::size_t k) const {
  return search(query, k, search_breadth(size(), k));
}

std::vector<Neighbour> AnnIndex::search(const float* query, std::size_t k, std::size_t ef) const {
  std::vector<Neighbour> out;
  const Graph& g = *graph_;
  if (k == 0 || g.nodes() == 0) return out;
  ef = std::max(ef, k);
  const std::size_t dim = g.dim;
  const std::size_t row_bytes = dim * sizeof(float);

  // Greedy descent through the upper layers.
  std::uint32_t cur = g.entry;
  float cur_d = squared_l2(query, g.rows[cur], dim);
  for (int level = g.top_level; level > 0; --level) {
    for (bool moved = true; moved;) {
      moved = false;
      const std::uint32_t* list = g.upper_of(cur, level);
      for (std::uint32_t j = 1; j <= list[0]; ++j) {
        const float d = squared_l2(query, g.rows[list[j]], dim);
        if (d < cur_d) {
          cur_d = d;
          cur = list[j];
          moved = true;
        }
      }
    }
  }

  // Beam search of the ground layer with `ef` candidates.
  thread_local Visited visited;
  visited.begin(g.nodes());
  auto* mark = visited.mark.data();
  const auto tag = visited.tag;
  std::vector<Candidate> frontier;  // min-heap
  std::vector<Candidate> best;      // max-heap of at most ef
  frontier.reserve(ef * 2);
  best.reserve(ef + 1);
  mark[cur] = tag;
  frontier.push_back({cur_d, cur});
  best.push_back({cur_d, cur});
  std::uint32_t fresh[256];
  while (!frontier.empty()) {
    const Candidate c = frontier.front();
    if (best.size() >= ef && c.distance > best.front().distance) break;
    std::pop_heap(frontier.begin(), frontier.end(), std::greater<>());
    frontier.pop_back();

    const std::uint32_t* list = g.ground_of(c.node);
    const std::uint32_t count = std::min<std::uint32_t>(list[0], 256);
    for (std::uint32_t j = 1; j <= count; ++j) __builtin_prefetch(&g.rows[list[j]]);
    std::uint32_t n = 0;
    for (std::uint32_t j = 1; j <= count; ++j) {
      const std::uint32_t id = list[j];
      if (mark[id] == tag) continue;
      mark[id] = tag;
      fresh[n++] = id;
      __builtin_prefetch(g.rows[id]);
    }
    // Rows are far apart in memory: fetch the next one while measuring this one.
    if (n > 0) prefetch_row(g.rows[fresh[0]], row_bytes);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i + 1 < n) prefetch_row(g.rows[fresh[i + 1]], row_bytes);
      const float d = squared_l2(query, g.rows[fresh[i]], dim);
      if (std::isnan(d)) continue;
      if (best.size() < ef || d < best.front().distance) {
        frontier.push_back({d, fresh[i]});
        std::push_heap(frontier.begin(), frontier.end(), std::greater<>());
        best.push_back({d, fresh[i]});
        std::push_heap(best.begin(), best.end());
        if (best.size() > ef) {
          std::pop_heap(best.begin(), best.end());
          best.pop_back();
        }
      }
    }
  }

  out.reserve(best.size());
  for (const auto& b : best)
    if (!std::isnan(b.distance)) out.push_back(Neighbour{b.distance, g.labels[b.node]});
  std::sort(out.begin(), out.end());
  if (out.size() > k) out.resize(k);
  return out;
}

Status AnnIndex::save(const std::filesystem::path& file) const {
  const Graph& g = *graph_;
  FileHeader h{};
  std::memcpy(h.magic, file_magic, sizeof h.magic);
  h.dim = g.dim;
  h.m0 = g.m0;
  h.m = g.m;
  h.top_level = g.top_level;
  h.nodes = g.nodes();
  h.upper_words = g.upper.size();
  h.entry = g.entry;
  if (recall_) h.recall_mark = 1 + static_cast<std::uint32_t>(std::lround(std::clamp(*recall_, 0.0, 1.0) * 1000));
  return write_file_atomic(file, [&](const ByteSink& sink) -> Status {
    auto put = [&](const auto& v) {
      using T = typename std::decay_t<decltype(v)>::value_type;
      return sink(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
    };
    TRY_STATUS(sink(std::string_view(reinterpret_cast<const char*>(&h), sizeof h)));
    TRY_STATUS(put(g.labels));
    TRY_STATUS(put(g.levels));
    TRY_STATUS(put(g.upper_at));
    TRY_STATUS(put(g.ground));
    return put(g.upper);
  });
}

Result<std::shared_ptr<const AnnIndex>> AnnIndex::load(const std::filesystem::path& file,
                                                       std::shared_ptr<const VectorMatrix> rows) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", file.string()));
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(file, ec);
  if (ec) return fail(ec.message());
  FileHeader h{};
  if (!in.read(reinterpret_cast<char*>(&h), sizeof h) || std::memcmp(h.magic, file_magic, sizeof h.magic) != 0)
    return fail("not a graph file");
  if (h.dim != rows->dim()) return fail("graph of another dimension");
  if (h.m0 == 0 || h.m0 > 4096 || h.m == 0 || h.m > 4096 || h.top_level > 255 || h.top_level < -1 ||
      h.nodes > UINT32_MAX || h.upper_words > UINT32_MAX)
    return fail("malformed graph file");
  const std::uint64_t expected = sizeof h + h.nodes * (sizeof(std::int64_t) + 1 + 4 + 4 * (1 + std::uint64_t{h.m0})) +
                                 h.upper_words * 4;
  if (expected != file_size) return fail("truncated graph file");

  auto g = std::make_unique<Graph>();
  g->dim = h.dim;
  g->m0 = h.m0;
  g->m = h.m;
  g->top_level = h.top_level;
  g->entry = h.entry;
  auto get = [&](auto& v, std::size_t count) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    v.resize(count);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(T))));
  };
  const std::size_t n = h.nodes;
  if (!get(g->labels, n) || !get(g->levels, n) || !get(g->upper_at, n) || !get(g->ground, n * (1 + std::size_t{h.m0})) ||
      !get(g->upper, h.upper_words))
    return fail("truncated graph file");
  if (!g->well_formed()) return fail("malformed graph file");

  g->rows.resize(n);
  std::int64_t max_rowid = INT64_MIN;
  for (std::size_t i = 0; i < n; ++i) {
    g->rows[i] = rows->find(g->labels[i]);
    if (!g->rows[i]) return fail(fmt::format("the graph names row {}, which is gone", g->labels[i]));
    max_rowid = std::max(max_rowid, g->labels[i]);
  }
  std::shared_ptr<AnnIndex> index(new AnnIndex());
  index->graph_ = std::move(g);
  index->max_rowid_ = max_rowid;
  if (h.recall_mark > 0) index->recall_ = std::min(1.0, (h.recall_mark - 1) / 1000.0);
  index->rows_ = std::move(rows);
  return std::shared_ptr<const AnnIndex>(std::move(index));
}

}  // namespace tovimar
