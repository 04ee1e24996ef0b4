// A value kept with a table's state: reused while the table is unchanged, built
// again after a write, a dropped table or a store opened afresh.
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/versioned_cache.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

Schema word_schema() { return Schema{{text_field("word")}}; }

void add_word(Table& table, const std::string& word) {
  TextColumn words;
  words.values.push_back(word);
  auto batch = make_batch(word_schema(), {words});
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_TRUE(table.append(*batch));
}

std::shared_ptr<Store> open_store(const std::filesystem::path& folder) {
  auto store = Store::open(folder);
  EXPECT_TRUE(store) << store.error();
  return *store;
}

TEST(VersionedCache, KeepsAValueWhileItsTableIsUnchanged) {
  const auto folder = test::make_temp_dir("versioned-cache");
  auto store = open_store(folder);
  auto table = *store->create_table("words", word_schema());
  add_word(table, "one");

  VersionedCache<std::uint64_t> cache;
  int builds = 0;
  auto counted = [&]() -> Result<std::uint64_t> {
    ++builds;
    return table.count();
  };
  auto value_now = [&] { return **cache.get_or_build(*table_mark(table), counted); };

  EXPECT_EQ(value_now(), 1u);
  EXPECT_EQ(value_now(), 1u);
  EXPECT_EQ(builds, 1) << "an unchanged table is not read again";

  add_word(table, "two");
  EXPECT_EQ(value_now(), 2u);
  EXPECT_EQ(builds, 2);

  // A failed build keeps nothing and leaves the kept value alone.
  const TableMark two = *table_mark(table);
  add_word(table, "three");
  const TableMark three = *table_mark(table);
  auto failed = cache.get_or_build(three, []() -> Result<std::uint64_t> { return fail("unreadable"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unreadable");
  EXPECT_EQ(cache.get(three), nullptr);
  EXPECT_EQ(*cache.get(two), 2u);

  // The same name made again is another table, even at the same version.
  ASSERT_TRUE(store->drop_table("words"));
  table = *store->create_table("words", word_schema());
  add_word(table, "a");
  add_word(table, "b");
  EXPECT_EQ(cache.get(*table_mark(table)), nullptr);

  // A store opened afresh (its folder deleted and made again) matches nothing kept
  // for the old one, even at the same table id and version.
  const TableMark old_mark = *table_mark(table);
  cache.put(old_mark, std::make_shared<const std::uint64_t>(7));
  EXPECT_EQ(*cache.get(old_mark), 7u);
  table = Table();
  store.reset();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  store = open_store(folder);
  EXPECT_EQ(cache.get(TableMark{store, old_mark.table_id, old_mark.version}), nullptr);
  EXPECT_EQ(cache.get(absent_table_mark(store)), nullptr);
}

}  // namespace
}  // namespace tovimar
