#include "store/vector_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/combinable.h>
#include <tbb/parallel_for.h>

namespace tovimar {

// The kernel's 8-float vectors never cross a call boundary of another translation unit.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef float v8sf __attribute__((vector_size(32)));

inline v8sf load8(const float* p) {
  v8sf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One kernel, compiled for AVX2/FMA processors and for the x86-64 baseline;
// the loader picks the clone once.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void distances_to(const float* query, const float* const* rows, std::size_t n, std::size_t dim, float* out) {
  for (std::size_t r = 0; r < n; ++r) {
    const float* x = rows[r];
    v8sf acc0 = {}, acc1 = {};
    std::size_t i = 0;
    for (; i + 16 <= dim; i += 16) {
      v8sf d0 = load8(query + i) - load8(x + i);
      v8sf d1 = load8(query + i + 8) - load8(x + i + 8);
      acc0 += d0 * d0;
      acc1 += d1 * d1;
    }
    for (; i + 8 <= dim; i += 8) {
      v8sf d0 = load8(query + i) - load8(x + i);
      acc0 += d0 * d0;
    }
    v8sf acc = acc0 + acc1;
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < dim; ++i) {
      float d = query[i] - x[i];
      s += d * d;
    }
    out[r] = s;
  }
}

// Dot products of one query with contiguous rows, in the same build pair as
// distances_to: eight products side by side in two accumulators, so the sums
// are not added in index order.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void dots_to(const float* query, const float* rows, std::size_t n, std::size_t dim, float* out) {
  for (std::size_t r = 0; r < n; ++r) {
    const float* x = rows + r * dim;
    v8sf acc0 = {}, acc1 = {};
    std::size_t i = 0;
    for (; i + 16 <= dim; i += 16) {
      acc0 += load8(query + i) * load8(x + i);
      acc1 += load8(query + i + 8) * load8(x + i + 8);
    }
    for (; i + 8 <= dim; i += 8) acc0 += load8(query + i) * load8(x + i);
    v8sf acc = acc0 + acc1;
    float s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < dim; ++i) s += query[i] * x[i];
    out[r] = s;
  }
}

// Keeps the k smallest (distance, rowid) pairs seen.
struct TopK {
  std::size_t k = 0;
  std::vector<Neighbour> heap;  // max-heap on operator<
  void offer(Neighbour n) {
    if (std::isnan(n.distance) || k == 0) return;
    if (heap.size() < k) {
      heap.push_back(n);
      std::push_heap(heap.begin(), heap.end());
    } else if (n < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = n;
      std::push_heap(heap.begin(), heap.end());
    }
  }
};

struct RowRef {
  const float* row;
  std::int64_t rowid;
};

constexpr std::size_t block_rows = 512;

// Scores rows in blocks, each worker keeping its own k best; the answer is
// their merge. (distance, row id) is a total order, so the answer does not
// depend on how the rows were split between workers.
template <typename RowsOf>
std::vector<Neighbour> top_k_blocks(std::size_t blocks, const float* query, std::size_t dim, std::size_t k,
                                    const RowsOf& rows_of) {
  tbb::combinable<TopK> partial([k] { return TopK{k, {}}; });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    auto& top = partial.local();
    const float* rows[block_rows];
    std::int64_t ids[block_rows];
    float dist[block_rows];
    for (std::size_t b = range.begin(); b < range.end(); ++b) {
      const std::size_t n = rows_of(b, rows, ids);
      distances_to(query, rows, n, dim, dist);
      for (std::size_t i = 0; i < n; ++i) top.offer({dist[i], ids[i]});
    }
  });
  TopK all{k, {}};
  partial.combine_each([&](const TopK& t) {
    for (const auto& n : t.heap) all.offer(n);
  });
  std::sort(all.heap.begin(), all.heap.end());
  return std::move(all.heap);
}

std::vector<Neighbour> top_k_over(const std::vector<RowRef>& refs, const float* query, std::size_t dim,
                                  std::size_t k) {
  const std::size_t blocks = (refs.size() + block_rows - 1) / block_rows;
  return top_k_blocks(blocks, query, dim, k, [&](std::size_t b, const float** rows, std::int64_t* ids) {
    const std::size_t begin = b * block_rows, n = std::min(block_rows, refs.size() - begin);
    for (std::size_t i = 0; i < n; ++i) {
      rows[i] = refs[begin + i].row;
      ids[i] = refs[begin + i].rowid;
    }
    return n;
  });
}

// A run of one chunk's rows, scored as one block.
struct ChunkBlock {
  const VectorChunk* chunk;
  std::size_t begin, end;
};

}  // namespace

float squared_l2(const float* a, const float* b, std::size_t dim) {
  float out;
  distances_to(a, &b, 1, dim, &out);
  return out;
}

void dot_products(const float* query, const float* rows, std::size_t n, std::size_t dim, float* out) {
  dots_to(query, rows, n, dim, out);
}

std::int64_t VectorMatrix::max_rowid() const {
  for (auto it = chunks_.rbegin(); it != chunks_.rend(); ++it)
    if (!(*it)->rowids.empty()) return (*it)->rowids.back();
  return std::numeric_limits<std::int64_t>::min();
}

void VectorMatrix::push_back(std::int64_t rowid, const float* row) {
  if (!open_ || open_->rowids.size() >= chunk_rows) {
    open_ = std::make_shared<VectorChunk>();
    // Small tables keep small copies; past the first chunk every chunk fills up.
    if (!chunks_.empty()) {
      open_->rowids.reserve(chunk_rows);
      open_->data.reserve(chunk_rows * dim_);
    }
    chunks_.push_back(open_);
  }
  open_->rowids.push_back(rowid);
  open_->data.insert(open_->data.end(), row, row + dim_);
  ++rows_;
}

std::shared_ptr<const VectorMatrix> VectorMatrix::with_rows(std::shared_ptr<const VectorMatrix> base,
                                                            std::span<const std::int64_t> rowids,
                                                            std::span<const float> data) {
  std::shared_ptr<VectorMatrix> m;
  if (base.use_count() == 1) {
    // Nobody else can see this snapshot: it was made non-const by make_shared.
    m = std::const_pointer_cast<VectorMatrix>(std::move(base));
  } else {
    m = std::make_shared<VectorMatrix>(base->dim_);
    m->chunks_ = base->chunks_;
    m->rows_ = base->rows_;
  }
  // Fill the last chunk when it has room, so appends of a few rows do not
  // leave a trail of tiny chunks; copy it first unless this matrix alone holds it.
  if (!m->chunks_.empty() && m->chunks_.back()->rowids.size() < chunk_rows) {
    auto& last = m->chunks_.back();
    // The builder's own reference (open_) does not count as sharing.
    if (last.use_count() == (last == m->open_ ? 2 : 1)) {
      m->open_ = std::const_pointer_cast<VectorChunk>(last);
    } else {
      m->open_.reset();
      m->open_ = std::make_shared<VectorChunk>(*last);
      last = m->open_;
    }
  }
  for (std::size_t i = 0; i < rowids.size(); ++i) m->push_back(rowids[i], data.data() + i * m->dim_);
  m->open_.reset();
  return m;
}

std::shared_ptr<const VectorMatrix> VectorMatrix::without_rows(std::span<const std::int64_t> sorted) const {
  auto m = std::make_shared<VectorMatrix>(dim_);
  std::size_t next = 0;
  for (const auto& chunk : chunks_) {
    if (chunk->rowids.empty()) continue;
    const auto lo = std::lower_bound(sorted.begin() + next, sorted.end(), chunk->rowids.front());
    const auto hi = std::upper_bound(lo, sorted.end(), chunk->rowids.back());
    next = static_cast<std::size_t>(hi - sorted.begin());
    if (lo == hi) {
      m->chunks_.push_back(chunk);
      m->rows_ += chunk->rowids.size();
      continue;
    }
    auto copy = std::make_shared<VectorChunk>();
    auto del = lo;
    for (std::size_t r = 0; r < chunk->rowids.size(); ++r) {
      const auto id = chunk->rowids[r];
      while (del != hi && *del < id) ++del;
      if (del != hi && *del == id) continue;
      copy->rowids.push_back(id);
      copy->data.insert(copy->data.end(), chunk->data.begin() + r * dim_, chunk->data.begin() + (r + 1) * dim_);
    }
    if (copy->rowids.empty()) continue;
    m->rows_ += copy->rowids.size();
    m->chunks_.push_back(std::move(copy));
  }
  return m;
}

const float* VectorMatrix::find(std::int64_t rowid) const {
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), rowid,
                             [](std::int64_t id, const auto& c) { return id < c->rowids.front(); });
  if (it == chunks_.begin()) return nullptr;
  const auto& c = **std::prev(it);
  auto pos = std::lower_bound(c.rowids.begin(), c.rowids.end(), rowid);
  if (pos == c.rowids.end() || *pos != rowid) return nullptr;
  return c.data.data() + static_cast<std::size_t>(pos - c.rowids.begin()) * dim_;
}

std::size_t VectorMatrix::count_up_to(std::int64_t rowid) const {
  std::size_t n = 0;
  for (const auto& c : chunks_) {
    if (c->rowids.back() <= rowid) {
      n += c->rowids.size();
      continue;
    }
    n += static_cast<std::size_t>(std::upper_bound(c->rowids.begin(), c->rowids.end(), rowid) - c->rowids.begin());
    break;
  }
  return n;
}

std::vector<Neighbour> nearest_exact(const VectorMatrix& m, const float* query, std::size_t k,
                                     const std::vector<std::int64_t>* allowed, std::int64_t min_rowid_exclusive) {
  std::vector<RowRef> refs;
  const std::size_t dim = m.dim();
  if (allowed) {
    refs.reserve(allowed->size());
    auto want = allowed->begin();
    for (const auto& chunk : m.chunks()) {
      for (std::size_t r = 0; r < chunk->rowids.size() && want != allowed->end(); ++r) {
        const auto id = chunk->rowids[r];
        while (want != allowed->end() && *want < id) ++want;
        if (want != allowed->end() && *want == id && id > min_rowid_exclusive)
          refs.push_back({chunk->data.data() + r * dim, id});
      }
    }
  } else {
    // Row ids ascend across the chunks: the rows above the bound start at one
    // position, found by bisection, so a search of the few rows appended after
    // an index was built does not walk the whole table. The rows are scored
    // where they lie in their chunks, a block at a time.
    const auto& chunks = m.chunks();
    auto first = std::partition_point(chunks.begin(), chunks.end(), [&](const auto& c) {
      return c->rowids.empty() || c->rowids.back() <= min_rowid_exclusive;
    });
    std::vector<ChunkBlock> blocks;
    for (auto it = first; it != chunks.end(); ++it) {
      const auto& chunk = **it;
      auto r = static_cast<std::size_t>(
          std::upper_bound(chunk.rowids.begin(), chunk.rowids.end(), min_rowid_exclusive) - chunk.rowids.begin());
      for (; r < chunk.rowids.size(); r += block_rows)
        blocks.push_back({&chunk, r, std::min(chunk.rowids.size(), r + block_rows)});
    }
    if (blocks.empty()) return {};
    return top_k_blocks(blocks.size(), query, dim, k, [&](std::size_t b, const float** rows, std::int64_t* ids) {
      const auto& [chunk, begin, end] = blocks[b];
      const float* data = chunk->data.data();
      for (std::size_t r = begin; r < end; ++r) {
        rows[r - begin] = data + r * dim;
        ids[r - begin] = chunk->rowids[r];
      }
      return end - begin;
    });
  }
  if (refs.empty()) return {};
  return top_k_over(refs, query, dim, k);
}

}  // namespace tovimar
