/*
 * Runs the table store against real folders on disk and compares what it returns with values
 * worked out in memory. Small builders turn plain rows into column batches, and a linear scan over
 * the same rows supplies the expected nearest neighbours, so a test that writes to the table must
 * make the same change to its own row list. The tests begin with schema, filter and search rules,
 * then go on to the saved graph file across reopenings, and end with a second connection, a
 * concurrent reader and a killed writer. Inner blocks matter: they close one store before the next
 * one opens the same folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "store/ann_index.hpp"
#include "store/store.hpp"
#include "library/store_access.hpp"
#include "store/vector_matrix.hpp"
#include "support/test_env.hpp"
#include "util/atomic_file.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

// The column order is part of the contract: frame_batch supplies its columns in this order, and
// the round-trip test reaches into columns[0] for path and columns[4] for the vector. Only dur
// accepts nulls.
Schema frame_schema(std::uint32_t dim) {
  return Schema{{text_field("path"), text_field("source_root"), f64_field("t"), f64_field("dur", true),
                 vector_field("vector", dim)}};
}

// One table row in readable form. The length of vec must equal the dimension given to frame_batch,
// because the vectors are joined end to end with no separators.
struct Row {
  std::string path;
  std::string root;
  double t = 0;
  std::optional<double> dur;
  std::vector<float> vec;
};

// Turns rows into columns. Vectors are flattened row after row, so two rows of dimension 3 give
// six floats, and make_batch receives the dimension through the schema and the vector column.
RecordBatch frame_batch(const std::vector<Row>& rows, std::uint32_t dim) {
  TextColumn path, root;
  F64Column t, dur;
  VectorColumn vec{dim, {}, {}};
  for (const auto& r : rows) {
    path.values.push_back(r.path);
    root.values.push_back(r.root);
    t.values.push_back(r.t);
    // A missing duration still takes a slot, as 0 with validity 0, so that values and validity
    // stay aligned with the row number.
    dur.values.push_back(r.dur.value_or(0));
    dur.valid.push_back(r.dur ? 1 : 0);
    vec.values.insert(vec.values.end(), r.vec.begin(), r.vec.end());
  }
  auto batch = make_batch(frame_schema(dim), {path, root, t, dur, vec});
  EXPECT_TRUE(batch) << batch.error();
  return *batch;
}

std::shared_ptr<Store> fresh_store(const std::string& name) {
  auto store = Store::open(test::make_temp_dir(name));
  EXPECT_TRUE(store) << store.error();
  return *store;
}

// Joins one text column across batches, keeping row order. A batch where string_column finds no
// such text column adds nothing, so a misspelt name shows up as an empty result and not as an
// error.
std::vector<std::string> texts(const std::vector<RecordBatch>& batches, std::string_view column) {
  std::vector<std::string> out;
  for (const auto& b : batches)
    if (const auto* c = string_column(b, column)) out.insert(out.end(), c->values.begin(), c->values.end());
  return out;
}

// Follows one table name through create, drop and create again, including what an old handle does
// after the drop.
TEST(Store, TableLifecycleAndSchema) {
  auto store = fresh_store("lifecycle");
  EXPECT_TRUE(store->table_names()->empty());
  // The message is compared word for word, so rewording it in the store breaks this test.
  EXPECT_EQ(store->open_table("library").error(), "Table 'library' was not found");

  auto table = store->create_table("library", frame_schema(512));
  ASSERT_TRUE(table) << table.error();
  // Creating a name that exists is refused even when the schema is identical.
  EXPECT_FALSE(store->create_table("library", frame_schema(512)));
  EXPECT_EQ(*store->table_names(), std::vector<std::string>{"library"});
  EXPECT_EQ(vector_column_dim(*table->schema()), 512u);
  EXPECT_EQ(vector_column_dim(Schema{{text_field("path")}}), std::nullopt);
  // The name "vector" is not enough: the column type decides, so a text column of that name has no
  // dimension.
  EXPECT_EQ(vector_column_dim(Schema{{text_field("vector")}}), std::nullopt);

  // Reading an empty table answers no batch.
  auto empty = table->read_all({"path"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(store->drop_table("library"));
  EXPECT_TRUE(store->table_names()->empty());
  EXPECT_FALSE(table->count()) << "a handle to a dropped table fails, it does not read zero rows";
  // The same name comes back with another dimension, which shows that nothing of the dropped
  // table's 512 schema is carried over.
  auto again = store->create_table("library", frame_schema(768));
  ASSERT_TRUE(again);
  EXPECT_EQ(vector_column_dim(*again->schema()), 768u);
  EXPECT_EQ(*again->count(), 0u);

  // Column names become part of statements, so only plain names are accepted.
  for (const char* bad : {"a\"b", "x;y", "__rid", "_distance", "rowid", ""})
    EXPECT_FALSE(store->create_table("t", Schema{{text_field(bad)}})) << bad;
}

TEST(Store, AppendsAndReadsBackTypedColumnsWithNulls) {
  // The folder is named outside the block so that the second open reaches the files the first
  // store wrote.
  const auto folder = test::make_temp_dir("roundtrip");
  {
    auto store = *Store::open(folder);
    auto table = *store->create_table("library", frame_schema(3));
    ASSERT_TRUE(table.append(frame_batch({{"/m/a.mp4", "/m", 1.5, 10.0, {1, 2, 3}},
                                          {"/m/b.jpg", "/m", 0, std::nullopt, {4, 5, 6}}},
                                         3)));
  }
  // A reopened store reads what was written.
  auto store2 = *Store::open(folder);
  auto t2 = *store2->open_table("library");
  auto batches = *t2.read_all({"path", "dur", "vector"});
  // Both rows must arrive in a single batch, since the checks below look only at batches[0].
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(string_column(batches[0], "path")->values, (std::vector<std::string>{"/m/a.mp4", "/m/b.jpg"}));
  const auto* dur = f64_column(batches[0], "dur");
  ASSERT_TRUE(dur);
  EXPECT_FALSE(dur->is_null(0));
  EXPECT_EQ(dur->values[0], 10.0);
  EXPECT_TRUE(dur->is_null(1));
  EXPECT_EQ(vector_column(batches[0], "vector")->values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(string_column(batches[0], "dur"), nullptr) << "a column of another type is not a text column";
  EXPECT_EQ(f64_column(batches[0], "missing"), nullptr);

  // Bad batches fail whole and write nothing.
  auto wrong_dim = frame_batch({{"/m/c.mp4", "/m", 0, 1.0, {1, 2, 3}}}, 3);
  // The batch is spoilt after make_batch has accepted it, so append has to do its own check: one
  // row of dimension 3 now carries four floats.
  std::get<VectorColumn>(wrong_dim.columns[4]).values.push_back(7);
  EXPECT_FALSE(t2.append(wrong_dim));
  auto null_path = frame_batch({{"/m/c.mp4", "/m", 0, 1.0, {1, 2, 3}}}, 3);
  // One validity entry of 0 makes the only path null, which the schema does not allow for that
  // column.
  std::get<TextColumn>(null_path.columns[0]).valid = {0};
  EXPECT_FALSE(t2.append(null_path));
  // Still the two rows from the first append, so neither refused batch left anything behind.
  EXPECT_EQ(*t2.count(), 2u);
}

// The paths are chosen so that characters special to LIKE, GLOB or SQL quoting each have a row
// that would be wrongly matched, or missed, if the filter treated them as syntax.
TEST(Store, TypedFiltersMatchExactlyAndNeverAsPatterns) {
  auto store = fresh_store("filters");
  auto table = *store->create_table("library", frame_schema(2));
  const std::vector<std::string> paths = {
      "/a/b/one.mp4",    "/a/bc/two.mp4",   "/a/b",          "/a/b_x/3.mp4", "/a/b%/4.mp4",
      "/a/b*/5.mp4",     "/a/b[1]/6.mp4",   "/a/b's/7.mp4",  "/a/b's/8.mp4", "/a/bX/9.mp4",
      "/视频/海边.mov"};
  std::vector<Row> rows;
  // The root is the path up to its last slash: "/a/b's/7.mp4" gets "/a/b's", while the bare "/a/b"
  // gets "/a".
  for (const auto& p : paths) rows.push_back({p, p.substr(0, p.rfind('/')), 0, 1.0, {0, 0}});
  ASSERT_TRUE(table.append(frame_batch(rows, 2)));

  struct Case {
    const char* what;
    Filter filter;
    std::vector<std::string> want;
  };
  // The expected paths are listed in insertion order, because the results are compared as
  // sequences. An empty list must match no row, which is different from having no filter.
  const Case cases[] = {
      {"folder prefix skips the sibling /a/bc", where_starts_with("path", "/a/b/"), {"/a/b/one.mp4"}},
      {"underscore is a plain character", where_starts_with("path", "/a/b_"), {"/a/b_x/3.mp4"}},
      {"percent is a plain character", where_starts_with("path", "/a/b%"), {"/a/b%/4.mp4"}},
      {"star is a plain character", where_starts_with("path", "/a/b*"), {"/a/b*/5.mp4"}},
      {"bracket is a plain character", where_starts_with("path", "/a/b["), {"/a/b[1]/6.mp4"}},
      {"quote in a prefix", where_starts_with("path", "/a/b's/"), {"/a/b's/7.mp4", "/a/b's/8.mp4"}},
      {"non-ASCII prefix", where_starts_with("path", "/视频/"), {"/视频/海边.mov"}},
      {"equality with a quote", where_eq("source_root", std::string("/a/b's")), {"/a/b's/7.mp4", "/a/b's/8.mp4"}},
      {"equality is exact", where_eq("path", std::string("/a/b")), {"/a/b"}},
      {"in list", where_in("path", std::vector<std::string>{"/a/b's/8.mp4", "/a/bX/9.mp4", "/nope"}),
       {"/a/b's/8.mp4", "/a/bX/9.mp4"}},
      {"empty in list", where_in("path", std::vector<std::string>{}), {}},
  };
  for (const auto& c : cases) {
    Query q;
    q.columns = {"path"};
    q.filter = c.filter;
    auto got = table.query(q);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(texts(*got, "path"), c.want) << c.what;
    // Counting takes the same filter by a separate call, so both must agree on every case.
    EXPECT_EQ(*table.count(c.filter), c.want.size()) << c.what;
  }

  // Filters are checked against the schema.
  EXPECT_FALSE(table.count(where_eq("nope", std::string("x"))));
  // The column exists but holds text, so comparing it with a number is an error and not an empty
  // match.
  EXPECT_FALSE(table.count(where_eq("path", 1.0)));
  EXPECT_FALSE(table.count(where_eq("vector", std::string("x"))));

  // A path with a quote deletes exactly its rows.
  EXPECT_EQ(*table.delete_rows(where_in("path", std::vector<std::string>{"/a/b's/7.mp4"})), 1u);
  EXPECT_EQ(*table.count(), paths.size() - 1);
  EXPECT_EQ(*table.count(where_eq("path", std::string("/a/b's/8.mp4"))), 1u);
  // Two rows had this root, but 7.mp4 went in the delete above, so only 8.mp4 is left to remove.
  EXPECT_EQ(*table.delete_rows(where_eq("source_root", std::string("/a/b's"))), 1u);
  // An empty filter means different things by operation: count() without one covers the whole
  // table, while a delete with one removes nothing, so a forgotten filter cannot empty the
  // library.
  EXPECT_EQ(*table.delete_rows(Filter{}), 0u) << "no filter deletes nothing";
  // Eleven paths less the two deleted rows leaves nine.
  EXPECT_EQ(*table.count(), paths.size() - 2);

  // Updates by filter change only the matching rows.
  EXPECT_EQ(*table.update(where_starts_with("path", "/a/b/"), {{"source_root", std::string("/moved")}}), 1u);
  EXPECT_EQ(*table.count(where_eq("source_root", std::string("/moved"))), 1u);
  // std::monostate stands for null. It is accepted for dur, which is nullable, and refused for
  // path on the next line.
  EXPECT_EQ(*table.update(where_eq("path", std::string("/a/b")), {{"dur", std::monostate{}}}), 1u);
  EXPECT_FALSE(table.update(where_eq("path", std::string("/a/b")), {{"path", std::monostate{}}}));
}

// Distances are squared, with no root taken, and results come nearest first.
TEST(Store, NearestAnswersSquaredL2AndHonoursFolderFilter) {
  auto store = fresh_store("nearest");
  auto table = *store->create_table("library", frame_schema(4));
  ASSERT_TRUE(table.append(frame_batch({{"/a/b/x.mp4", "/a", 0, 1.0, {1, 2, 3, 4}},
                                        {"/a/bc/y.mp4", "/a", 0, 1.0, {0, 0, 0, 0}},
                                        {"/a/b/z.mp4", "/a", 0, 1.0, {-1, 0, 2, 8}},
                                        {"/c/w.mp4", "/c", 0, 1.0, {1, 2, 3, 5}}},
                                       4)));
  Query q;
  q.nearest = Nearest{"vector", {1, 2, 3, 4}};
  q.columns = {"path", "_distance"};
  // Four rows exist, so a limit of 3 must drop the farthest one, /a/bc/y.mp4 at 30.
  q.limit = 3;
  auto got = table.query(q);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  // (0,0,0,0): 1+4+9+16 = 30; (-1,0,2,8): 4+4+1+16 = 25; (1,2,3,5): 1.
  EXPECT_EQ(string_column((*got)[0], "path")->values,
            (std::vector<std::string>{"/a/b/x.mp4", "/c/w.mp4", "/a/b/z.mp4"}));
  EXPECT_EQ(f32_column((*got)[0], "_distance")->values, (std::vector<float>{0, 1, 25}));

  q.filter = where_starts_with("path", *folder_prefix(std::string("/a/b")));
  // The limit is now larger than the table, so a missing row can only be the filter's doing. The
  // folder prefix has to keep out /a/bc/y.mp4, whose path also begins with "/a/b".
  q.limit = 10;
  got = table.query(q);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(texts(*got, "path"), (std::vector<std::string>{"/a/b/x.mp4", "/a/b/z.mp4"}));

  q.nearest->vector = {1, 2, 3};
  EXPECT_FALSE(table.query(q)) << "a query vector of another size is an error";
}

// Random unit-free vectors in a few clusters, so near neighbours are meaningful.
std::vector<Row> random_rows(std::size_t n, std::uint32_t dim, std::uint32_t seed, const std::string& folder) {
  // The fixed seed makes the rows repeatable, so a caller can rebuild the same set later. Callers
  // that need different rows pass another seed.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    // Row i is named after its position, for example "/lib/0.mp4" for the first, so paths are
    // unique within one folder.
    Row r{fmt::format("{}/{}.mp4", folder, i), folder, static_cast<double>(i), 1.0, std::vector<float>(dim)};
    for (auto& x : r.vec) x = g(rng);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Runs a vector search and returns path and distance pairs in the order the store gave them.
// Leaving the filter empty is what allows an index to answer; passing one forces exact search.
std::vector<std::pair<std::string, float>> nearest_paths(const Table& t, const std::vector<float>& v, std::size_t k,
                                                          Filter filter = {}) {
  Query q;
  q.nearest = Nearest{"vector", v};
  q.columns = {"path", "_distance"};
  q.limit = k;
  q.filter = std::move(filter);
  auto got = t.query(q);
  EXPECT_TRUE(got) << got.error();
  std::vector<std::pair<std::string, float>> out;
  for (const auto& b : *got)
    for (std::size_t i = 0; i < b.num_rows(); ++i)
      out.emplace_back(string_column(b, "path")->values[i], f32_column(b, "_distance")->values[i]);
  return out;
}

// The reference answer: measures every row and keeps the k nearest. Callers compare pairs with ==,
// distances included, so the store's floats must equal those of squared_l2 exactly, not just
// closely.
std::vector<std::pair<std::string, float>> brute_force(const std::vector<Row>& rows, const std::vector<float>& q,
                                                        std::size_t k) {
  std::vector<std::pair<std::string, float>> all;
  for (const auto& r : rows) all.emplace_back(r.path, squared_l2(q.data(), r.vec.data(), q.size()));
  // A stable sort keeps rows at equal distance in insertion order, which makes the expected answer
  // definite.
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.second < b.second; });
  // When k exceeds the number of rows, all rows are returned and resize never pads the list.
  all.resize(std::min(k, all.size()));
  return all;
}

// The first search comes before the second append, so a vector copy made for it would be out of
// date unless writes are carried into it.
TEST(Store, VectorCopyFollowsWritesAndIndexNeverAnswersDeletedRows) {
  auto store = fresh_store("follow");
  auto table = *store->create_table("library", frame_schema(16));
  auto rows = random_rows(3000, 16, 1, "/lib");
  ASSERT_TRUE(table.append(frame_batch(rows, 16)));
  const auto query = random_rows(1, 16, 99, "/q")[0].vec;
  EXPECT_EQ(nearest_paths(table, query, 20), brute_force(rows, query, 20));

  // The cached copy is carried through appends and deletes.
  auto more = random_rows(500, 16, 2, "/more");
  ASSERT_TRUE(table.append(frame_batch(more, 16)));
  rows.insert(rows.end(), more.begin(), more.end());
  EXPECT_EQ(nearest_paths(table, query, 20), brute_force(rows, query, 20));

  // With an index: deleted rows never come back, appended rows are found.
  ASSERT_TRUE(table.create_vector_index());
  EXPECT_TRUE(table.has_vector_index());
  // The five best matches are the ones to delete, because a graph that still knew them would
  // return them first.
  auto best = brute_force(rows, query, 5);
  std::vector<std::string> gone;
  for (const auto& [p, d] : best) gone.push_back(p);
  ASSERT_EQ(*table.delete_rows(where_in("path", gone)), 5u);
  // The in-memory rows get the same deletion, otherwise the scan below would expect paths that are
  // gone.
  std::erase_if(rows, [&](const Row& r) { return std::find(gone.begin(), gone.end(), r.path) != gone.end(); });
  // The planted vector is the query itself, so its distance is 0 and it must come first even
  // though it was added after the index was built.
  Row planted{"/late/exact.mp4", "/late", 0, 1.0, query};
  ASSERT_TRUE(table.append(frame_batch({planted}, 16)));
  rows.push_back(planted);
  auto got = nearest_paths(table, query, 20);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], std::make_pair(std::string("/late/exact.mp4"), 0.0f));
  for (const auto& [p, d] : got) EXPECT_EQ(std::count(gone.begin(), gone.end(), p), 0) << p;
  // Approximate, but on this small clustered set it should find nearly all.
  auto want = brute_force(rows, query, 20);
  std::size_t hits = 0;
  // A hit needs the same path and the same distance. At least 18 of 20 must match, which leaves
  // room for an approximate graph to miss two.
  for (const auto& w : want) hits += std::count(got.begin(), got.end(), w);
  EXPECT_GE(hits, 18u);
  EXPECT_TRUE(table.optimize());
  // A filtered query is answered exactly, never from the index.
  EXPECT_EQ(nearest_paths(table, query, 7, where_starts_with("path", "/more/")),
            brute_force(more, query, 7));
}

// Directory order is unspecified, so callers check that there is exactly one file before using the
// first.
std::vector<fs::path> graph_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".graph") out.push_back(e.path());
  return out;
}

// The inode tells a renamed file from a newly written one: renaming within a folder keeps it,
// whatever the new name is.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Keeps one folder through four sessions. The answers are taken from a graph, so getting identical
// answers later points to the same graph having been loaded.
TEST(Store, SavedIndexIsLoadedAfterRestartAndRebuiltOnlyWhenRowsChange) {
  const auto folder = test::make_temp_dir("saved-index");
  auto rows = random_rows(3000, 16, 7, "/lib");
  std::vector<std::vector<float>> queries;
  for (std::uint32_t i = 0; i < 5; ++i) queries.push_back(random_rows(1, 16, 500 + i, "/q")[0].vec);
  auto answers = [&](const Table& t) {
    std::vector<std::vector<std::pair<std::string, float>>> out;
    for (const auto& q : queries) out.push_back(nearest_paths(t, q, 20));
    return out;
  };

  std::vector<std::vector<std::pair<std::string, float>>> before;
  fs::path saved;
  {
    auto store = *Store::open(folder);
    auto table = *store->create_table("library", frame_schema(16));
    ASSERT_TRUE(table.append(frame_batch(rows, 16)));
    ASSERT_TRUE(table.create_vector_index());
    auto files = graph_files(folder);
    ASSERT_EQ(files.size(), 1u);
    saved = files[0];
    // The name ties the graph to a table and a version: id 1 at version 3 would give
    // "t1_vector.v3.graph".
    EXPECT_EQ(saved.filename().string(), fmt::format("t{}_vector.v{}.graph", table.id(), *table.version()));
    before = answers(table);
  }

  // After a restart the first search loads the saved graph and answers exactly as before.
  const auto saved_inode = inode_of(saved);
  {
    auto store = *Store::open(folder);
    auto table = *store->open_table("library");
    // Opening a table does not load the graph; the first search does, which is why this check must
    // stand before answers().
    EXPECT_FALSE(table.has_vector_index());
    EXPECT_EQ(answers(table), before);
    EXPECT_TRUE(table.has_vector_index()) << "loaded, not left to exact search";

    // Unchanged rows: nothing is rebuilt. A write to other columns moves the
    // version on; the same graph is only renamed after it.
    ASSERT_TRUE(table.create_vector_index());
    EXPECT_EQ(graph_files(folder), std::vector<fs::path>{saved});
    // Only t changes, so the vectors and row ids the graph depends on stay as they were while the
    // version moves on.
    ASSERT_EQ(*table.update(where_eq("path", "/lib/0.mp4"), {{"t", 5.0}}), 1u);
    ASSERT_TRUE(table.create_vector_index());
    auto files = graph_files(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string(), fmt::format("t{}_vector.v{}.graph", table.id(), *table.version()));
    // The same inode under the new name shows that the file was renamed and not built again.
    EXPECT_EQ(inode_of(files[0]), saved_inode);
    EXPECT_EQ(answers(table), before);

    // Changed rows: a new graph replaces the old file and finds the new rows.
    Row planted{"/late/exact.mp4", "/late", 0, 1.0, queries[0]};
    ASSERT_TRUE(table.append(frame_batch({planted}, 16)));
    rows.push_back(planted);
    ASSERT_TRUE(table.create_vector_index());
    files = graph_files(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(inode_of(files[0]), saved_inode);
    EXPECT_EQ(files[0].filename().string(), fmt::format("t{}_vector.v{}.graph", table.id(), *table.version()));
    // Both references are refreshed here, because the next session must reproduce the new graph's
    // answers and not the old ones.
    saved = files[0];
    before = answers(table);
    EXPECT_EQ(before[0].front(), std::make_pair(std::string("/late/exact.mp4"), 0.0f));
    for (std::size_t i = 0; i < queries.size(); ++i) {
      std::size_t hits = 0;
      for (const auto& w : brute_force(rows, queries[i], 20)) hits += std::count(before[i].begin(), before[i].end(), w);
      EXPECT_GE(hits, 18u) << "query " << i;
    }
  }
  {
    auto store = *Store::open(folder);
    auto table = *store->open_table("library");
    EXPECT_EQ(answers(table), before);
    EXPECT_TRUE(table.has_vector_index());
  }

  // Rows deleted while the program was not running: the saved graph names rows
  // that are gone, so it is dropped and searches are exact until the next build.
  {
    auto store = *Store::open(folder);
    // This session deletes without searching or building, so the graph file on disk still
    // describes the table as it was before the delete.
    ASSERT_EQ(*store->open_table("library")->delete_rows(where_eq("path", "/late/exact.mp4")), 1u);
  }
  // The planted row was pushed last, so removing the last element matches the delete above.
  rows.pop_back();
  {
    auto store = *Store::open(folder);
    auto table = *store->open_table("library");
    for (const auto& q : queries) EXPECT_EQ(nearest_paths(table, q, 20), brute_force(rows, q, 20));
    EXPECT_FALSE(table.has_vector_index());
    EXPECT_TRUE(graph_files(folder).empty());
  }
}

// Rows around a few centres, as embeddings of similar frames are.
std::vector<Row> clustered_rows(std::size_t n, std::uint32_t dim, std::uint32_t seed) {
  // Sixteen centres are drawn from a shifted seed. Row i belongs to centre i % 16, so rows 0, 16
  // and 32 lie together, and its own random vector, scaled by 0.15, becomes the offset from that
  // centre.
  auto centres = random_rows(16, dim, seed + 1000, "/c");
  auto rows = random_rows(n, dim, seed, "/lib");
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint32_t d = 0; d < dim; ++d) rows[i].vec[d] = centres[i % 16].vec[d] + 0.15f * rows[i].vec[d];
  return rows;
}

// A graph measures how many true neighbours it finds for a sample of its own
// rows, and keeps the figure in its saved file. A graph that misses them (here a
// starved one over noise, as any graph over noise in many dimensions at scale)
// is not trusted, and the store's searches stay exact. Rows with structure, and
// rows in equal pairs (every file indexed twice), keep their graph.
TEST(Store, GraphMeasuresWhatItFindsAndAGraphThatMissesIsNotTrusted) {
  auto with_copies = clustered_rows(2000, 256, 5);
  // Rows 1000 to 1999 take the vectors of rows 0 to 999, so each vector occurs exactly twice under
  // different paths.
  for (std::size_t i = 0; i < 1000; ++i) with_copies[i + 1000].vec = with_copies[i].vec;
  struct Case {
    const char* what;
    std::vector<Row> rows;
    AnnParams params;
    bool trusted;
  };
  std::vector<Case> cases;
  // The very small m and ef_construction leave the graph few links to search through, and
  // independent noise gives it no structure to follow.
  cases.push_back({"starved graph over noise", random_rows(3000, 256, 4, "/lib"), {.m = 2, .ef_construction = 2}, false});
  cases.push_back({"clusters", clustered_rows(2000, 256, 5), {}, true});
  cases.push_back({"copies", std::move(with_copies), {}, true});
  const auto folder = test::make_temp_dir("graph-recall");
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto matrix = std::make_shared<VectorMatrix>(256);
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      matrix->push_back(static_cast<std::int64_t>(i + 1), c.rows[i].vec.data());
    // Build and load are given the same matrix, so the loaded graph refers to the same vectors and
    // row ids as the one that was saved.
    auto ann = AnnIndex::build(matrix, c.params);
    ASSERT_TRUE(ann->measured_recall());
    EXPECT_EQ(ann->trusted(), c.trusted) << *ann->measured_recall();
    if (!c.trusted) EXPECT_LT(*ann->measured_recall(), 0.5);

    ASSERT_TRUE(ann->save(folder / "graph"));
    auto loaded = AnnIndex::load(folder / "graph", matrix);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE((*loaded)->measured_recall());
    // The figure is compared with a small tolerance, so the file may hold it with less precision,
    // but the verdict on the next line must be the same.
    EXPECT_NEAR(*(*loaded)->measured_recall(), *ann->measured_recall(), 0.001);
    EXPECT_EQ((*loaded)->trusted(), c.trusted);
  }
}

// A damaged graph file is never searched: it is dropped and the search is exact.
TEST(Store, DamagedSavedIndexIsDroppedAndSearchStaysExact) {
  // Each case edits the bytes of a valid file, so the damage is confined to one property at a
  // time.
  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  // The header is 48 bytes, then per node its row id (8), top layer (1) and
  // upper-list offset (4), then the ground lists (a count and the links).
  const std::size_t n = 600;
  // Start of the ground lists: 13 bytes per node is 8 + 1 + 4, so 600 nodes give 48 + 7800 = 7848.
  const std::size_t ground = 48 + n * 13;
  // Offsets follow the layout above. The first ground list starts with its 4-byte count, so ground
  // + 4 is its first link; filling that with 0xFF names a node far beyond 600. Filling the count
  // with 0x7F claims over two billion links. Offset 40 lies within the 48-byte header.
  const std::vector<Damage> cases = {
      {"truncated", [](std::string& b) { b.resize(b.size() - 3); }},
      {"not a graph", [](std::string& b) { b[0] = 'X'; }},
      {"link to no node", [&](std::string& b) { std::memset(b.data() + ground + 4, 0xFF, 4); }},
      {"count beyond its list", [&](std::string& b) { std::memset(b.data() + ground, 0x7F, 4); }},
      {"entry beyond the nodes", [](std::string& b) { std::memset(b.data() + 40, 0xFF, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = test::make_temp_dir("damaged-index");
    const auto rows = random_rows(n, 16, 3, "/lib");
    {
      auto store = *Store::open(folder);
      auto table = *store->create_table("library", frame_schema(16));
      ASSERT_TRUE(table.append(frame_batch(rows, 16)));
      // The store is closed at the end of this block, before the file is changed, so the later
      // open has to read the damaged bytes from disk.
      ASSERT_TRUE(table.create_vector_index());
    }
    auto files = graph_files(folder);
    ASSERT_EQ(files.size(), 1u);
    auto bytes = *read_whole_file(files[0]);
    c.apply(bytes);
    ASSERT_TRUE(write_file_atomic(files[0], bytes));

    auto store = *Store::open(folder);
    auto table = *store->open_table("library");
    const auto q = random_rows(1, 16, 77, "/q")[0].vec;
    // Equality with the full scan is required here, not a hit rate, because the search must have
    // fallen back to exact.
    EXPECT_EQ(nearest_paths(table, q, 15), brute_force(rows, q, 15));
    EXPECT_FALSE(table.has_vector_index());
    EXPECT_TRUE(graph_files(folder).empty());
  }
}

// Two stores open on one folder, with the write made through the one that is not searched
// afterwards.
TEST(Store, ChangesFromAnotherConnectionAreSeen) {
  auto folder = test::make_temp_dir("two");
  auto a = *Store::open(folder);
  auto b = *Store::open(folder);
  auto ta = *a->create_table("library", frame_schema(2));
  ASSERT_TRUE(ta.append(frame_batch({{"/x/1.mp4", "/x", 0, 1.0, {5, 5}}}, 2)));
  EXPECT_EQ(nearest_paths(ta, {0, 0}, 5).size(), 1u);  // a caches its vector copy
  auto tb = *b->open_table("library");
  ASSERT_TRUE(tb.append(frame_batch({{"/x/2.mp4", "/x", 0, 1.0, {0, 1}}}, 2)));
  // The copy cached by the first store lacks the new row. Finding it, at distance 1 against 50 for
  // (5,5), means the cache noticed a write it did not make.
  auto got = nearest_paths(ta, {0, 0}, 5);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(std::string("/x/2.mp4"), 1.0f));
}

// Appends run on the main thread while a second thread keeps reading the same table handle.
TEST(Store, ReaderSeesWholeBatchesDuringAppends) {
  auto store = fresh_store("readers");
  auto table = *store->create_table("library", frame_schema(8));
  constexpr std::size_t batch = 400;
  constexpr int batches = 25;
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::string failure;
  std::thread reader([&] {
    while (!done && failure.empty()) {
      auto all = table.read_all({"source_root"});
      if (!all) {
        failure = all.error();
        break;
      }
      // Every batch of one append carries its own root: all of it or none.
      std::map<std::string, std::size_t> per_batch;
      // Rows are grouped by root, which differs for each append. A batch not yet visible has no
      // entry and passes; one that is present must have all 400 rows.
      for (const auto& root : texts(*all, "source_root")) ++per_batch[root];
      for (const auto& [root, n] : per_batch)
        if (n != batch) failure = fmt::format("{} holds {} rows", root, n);
      // The result is not used. The search is there to run vector reads against the appends, and
      // nearest_paths itself reports a failed query.
      auto near = nearest_paths(table, std::vector<float>(8, 0.f), 5);
      ++reads;
    }
  });
  for (int i = 0; i < batches; ++i)
    ASSERT_TRUE(table.append(frame_batch(random_rows(batch, 8, i, fmt::format("/b{}", i)), 8)));
  while (reads < 3 && failure.empty()) std::this_thread::yield();
  // Set only once the reader has finished three passes or reported a failure, so the test cannot
  // end without any reading having happened.
  done = true;
  reader.join();
  EXPECT_EQ(failure, "");
  // 25 appends of 400 rows make 10000.
  EXPECT_EQ(*table.count(), batch * batches);
}

// Kills a separate process in the middle of a large append, then checks that the earlier batch is
// whole and the interrupted one left no rows.
TEST(Store, KilledWriterLeavesNoPartialBatch) {
  const auto folder = test::make_temp_dir("killed");
  constexpr std::size_t before = 100;
  // 200000 rows of 32 floats are about 25.6 MB of vectors alone, meant to keep the append running
  // well past the wait before the kill.
  constexpr std::size_t big = 200000;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The parent touches no store before the fork; the child does all writing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    // The child leaves through _exit with a different code for each failed step, so it does not
    // run the exit handlers inherited from the test process.
    auto store = Store::open(folder);
    if (!store) ::_exit(2);
    auto table = (*store)->create_table("library", frame_schema(32));
    if (!table || !table->append(frame_batch(random_rows(before, 32, 7, "/old"), 32))) ::_exit(3);
    // Built before the parent is signalled, so the time spent making the rows does not use up the
    // wait that should fall inside the append.
    auto huge = frame_batch(random_rows(big, 32, 8, "/new"), 32);
    char go = 'g';
    if (::write(pipefd[1], &go, 1) != 1) ::_exit(4);
    (void)table->append(huge);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char got = 0;
  // Blocks until the child is about to append. The parent has closed its own write end, so a child
  // that exits early gives end of file, and this check fails instead of hanging.
  ASSERT_EQ(::read(pipefd[0], &got, 1), 1);
  ::usleep(150 * 1000);  // well into the append's transaction
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipefd[0]);
  // A child that finished normally would leave nothing interrupted to examine, so that outcome
  // fails the test.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer finished before it was killed";

  auto store = Store::open(folder);
  ASSERT_TRUE(store) << store.error();
  auto table = (*store)->open_table("library");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(*table->count(), before);
  EXPECT_EQ(*table->count(where_eq("source_root", std::string("/new"))), 0u);
  // The limit of 1000 is above the 100 rows that should remain, so leftovers of the interrupted
  // batch would raise the number of results.
  EXPECT_EQ(nearest_paths(*table, std::vector<float>(32, 0.f), 1000).size(), before);
  // The store goes on taking writes.
  ASSERT_TRUE(table->append(frame_batch(random_rows(3, 32, 9, "/after"), 32)));
  EXPECT_EQ(*table->count(), before + 3);
}

}  // namespace
}  // namespace tovimar
