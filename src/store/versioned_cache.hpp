#pragma once
// Values derived from a table, kept with the table state they were built from.
// Equal states (same store, same table id, same version) hold the same rows, so
// a value kept for a state stays right for as long as the table is at that
// state, and a write, a dropped table or a store opened afresh each give a state
// that no kept value matches: nobody has to remember to empty the cache.
//
// Read the state before the rows: a write in between then leaves a value kept
// for the older state, which the next reader finds out of date.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "store/store.hpp"
#include "util/result.hpp"

namespace tovimar {

// One table's state. A table that does not exist (yet) has id 0 in its store.
struct TableMark {
  std::weak_ptr<Store> store;
  std::int64_t table_id = 0;
  std::uint64_t version = 0;

  // The same live store, table and version.
  bool same_as(const TableMark& other) const {
    return !store.owner_before(other.store) && !other.store.owner_before(store) && !store.expired() &&
           table_id == other.table_id && version == other.version;
  }
};

// The table's state now (reads its version). Blocking.
inline Result<TableMark> table_mark(const Table& table) {
  return TableMark{table.store(), table.id(), TRY(table.version())};
}

// The state of a table that `store` does not hold.
inline TableMark absent_table_mark(const std::shared_ptr<Store>& store) { return TableMark{store, 0, 0}; }

// The last value and the state it was built from. Thread-safe; a value handed
// out stays valid after the cache lets it go.
template <class T>
class VersionedCache {
 public:
  using Value = std::shared_ptr<const T>;

  // The value kept for `at`, or null.
  Value get(const TableMark& at) const {
    std::lock_guard lock(mutex_);
    return mark_ && mark_->same_as(at) ? value_ : nullptr;
  }

  // Keeps `value` as built at `at`.
  void put(TableMark at, Value value) {
    Value dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    dropped = std::exchange(value_, std::move(value));
    mark_ = std::move(at);
  }

  // The value kept for `at`, else the one `build()` answers (a Result<T>),
  // kept for `at`. A failed build keeps nothing. The lock is not held while
  // building: two callers may both build, and either answer is kept.
  template <class Build>
  Result<Value> get_or_build(const TableMark& at, Build&& build) {
    if (auto hit = get(at)) return hit;
    auto built = std::forward<Build>(build)();
    if (!built) return std::unexpected(std::move(built).error());
    auto value = std::make_shared<const T>(std::move(*built));
    put(at, value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TableMark> mark_;
  Value value_;
};

}  // namespace tovimar
