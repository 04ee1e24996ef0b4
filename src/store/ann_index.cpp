#include "store/ann_index.hpp"

#include <hnswlib/hnswlib.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace tovimar {

namespace {

// Each graph node stores a pointer to its row in the snapshot; the query is
// passed the same way, so both sides of the distance are read through one
// indirection with the same kernel as the exact search.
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

}  // namespace

struct AnnIndex::Impl {
  explicit Impl(std::size_t dim) : space(dim) {}
  RowPointerSpace space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
};

AnnIndex::~AnnIndex() = default;

std::shared_ptr<const AnnIndex> AnnIndex::build(std::shared_ptr<const VectorMatrix> rows, AnnParams params) {
  std::shared_ptr<AnnIndex> index(new AnnIndex());
  index->impl_ = std::make_unique<Impl>(rows->dim());
  const std::size_t n = rows->rows();
  index->impl_->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(
      &index->impl_->space, std::max<std::size_t>(n, 1), params.m, params.ef_construction);
  index->impl_->graph->setEf(params.ef_search);

  struct Item {
    const float* row;
    std::int64_t rowid;
  };
  std::vector<Item> items;
  items.reserve(n);
  const std::size_t dim = rows->dim();
  for (const auto& chunk : rows->chunks())
    for (std::size_t r = 0; r < chunk->rowids.size(); ++r) items.push_back({chunk->data.data() + r * dim, chunk->rowids[r]});

  auto* graph = index->impl_->graph.get();
  // The first node alone, so the parallel inserts find an entry point.
  if (!items.empty()) graph->addPoint(&items[0].row, static_cast<hnswlib::labeltype>(items[0].rowid));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(1, std::max<std::size_t>(items.size(), 1), 64),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i < range.end(); ++i)
                        graph->addPoint(&items[i].row, static_cast<hnswlib::labeltype>(items[i].rowid));
                    });
  index->rows_ = std::move(rows);
  return index;
}

std::vector<Neighbour> AnnIndex::search(const float* query, std::size_t k) const {
  std::vector<Neighbour> out;
  if (k == 0 || size() == 0) return out;
  auto found = impl_->graph->searchKnn(&query, k);
  out.resize(found.size());
  for (std::size_t i = found.size(); i-- > 0;) {
    out[i] = Neighbour{found.top().first, static_cast<std::int64_t>(found.top().second)};
    found.pop();
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tovimar
