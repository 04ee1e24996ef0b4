#include <gtest/gtest.h>

#include <thread>

#include "app/pass_services.hpp"
#include "app/services.hpp"
#include "embedder/e5.hpp"
#include "library/path_hash.hpp"
#include "library/store_access.hpp"
#include "analysis/textvec/textvec.hpp"
#include "support/index_fixture.hpp"
#include "platform/base_dirs.hpp"
#include "support/model_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::run_on;

// Appends rows with these texts to the `speech` or `captions` table (made when missing).
void add_texts(App& app, const std::string& table_name, const std::vector<std::string>& texts) {
  auto conn = app.state().store.connect_blocking().value();
  const Schema schema{{text_field("path"), text_field("name"), text_field("text"), f64_field("t"),
                       text_field("source_root")}};
  auto table = open_table_if_exists(conn, table_name).value();
  if (!table) table = conn.store->create_table(table_name, schema).value();
  std::vector<Column> cols(5);
  TextColumn path, name, text, root;
  F64Column t;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    path.values.push_back("/lib/a.mp4");
    name.values.push_back("a.mp4");
    text.values.push_back(texts[i]);
    t.values.push_back(double(i));
    root.values.push_back("/lib");
  }
  cols = {path, name, text, t, root};
  ASSERT_TRUE(table->append(make_batch(schema, std::move(cols)).value()));
}

std::uint64_t textvec_rows(App& app) {
  auto conn = app.state().store.connect_blocking().value();
  auto table = open_textvec_table(conn).value();
  return table ? table->count().value() : 0;
}

class TextVectorPass : public ::testing::Test {
 protected:
  void SetUp() override { test::make_e5_model(*data_dir() / "models" / "text-e5-small"); }
  HeadlessShell shell;
  App app{shell};
};

TEST_F(TextVectorPass, EmbedsEachDistinctTextOnceAndNeverAgain) {
  // No texts at all: no table is made.
  auto none = embed_pending_texts(text_vector_services(app));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(open_textvec_table(app.state().store.connect_blocking().value()).value());

  add_texts(app, "speech", {"hello there", "", "a boat on the lake", "hello there"});
  add_texts(app, "captions", {"a boat on the lake", "a red car", "a red car"});
  auto first = embed_pending_texts(text_vector_services(app));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 3u);
  auto map = run_on(app, read_text_vectors(text_vector_services(app)));
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ((*map)->size(), 3u);
  const auto& v = (*map)->at(path_hash("a red car"));
  ASSERT_EQ(v.size(), e5_dim);
  // The stored vector is the encoder's for "passage: a red car".
  auto encoder = app.state().text_encoder.load();
  auto direct = encode_e5(*encoder, {"passage: a red car"}).value();
  for (std::size_t i = 0; i < e5_dim; ++i) EXPECT_NEAR(v[i], direct[0][i], 1e-5);

  // A second run finds nothing; a new text (in any table) is the only one embedded.
  EXPECT_EQ(embed_pending_texts(text_vector_services(app)).value(), 0u);
  add_texts(app, "captions", {"hello there", "a new caption"});
  EXPECT_EQ(embed_pending_texts(text_vector_services(app)).value(), 1u);
  EXPECT_EQ(textvec_rows(app), 4u);
  auto reread = run_on(app, read_text_vectors(text_vector_services(app)));
  EXPECT_EQ((*reread)->size(), 4u) << "the append empties the cached map";
}

TEST_F(TextVectorPass, LargeBacklogGoesOutInChunksThroughTheLauncher) {
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) texts.push_back("caption number " + std::to_string(i));
  add_texts(app, "captions", texts);
  register_analysis_passes(app);
  app.passes().start(AnalysisPass::text_vectors);
  app.passes().start(AnalysisPass::text_vectors);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (textvec_rows(app) < 600 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(textvec_rows(app), 600u);
  EXPECT_EQ(embed_pending_texts(text_vector_services(app)).value(), 0u);
}

TEST(TextVectorTable, LaterRowOfAKeyWinsAndPendingSkipsKnownKeys) {
  HeadlessShell shell;
  App app(shell);
  auto conn = app.state().store.connect_blocking().value();
  auto table = conn.store->create_table("textvec", textvec_schema()).value();
  std::vector<float> a(e5_dim, 0.f), b(e5_dim, 0.f);
  a[0] = 1;
  b[1] = 1;
  VectorColumn vectors{static_cast<std::uint32_t>(e5_dim), a, {}};
  vectors.values.insert(vectors.values.end(), b.begin(), b.end());
  std::vector<Column> cols{TextColumn{{"k", "k"}, {}}, vectors};
  ASSERT_TRUE(table.append(make_batch(textvec_schema(), std::move(cols)).value()));
  auto map = read_text_vectors_blocking(text_vector_services(app)).value();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at("k"), b);

  TextVectors known{{path_hash("old"), a}};
  auto pending = pending_texts({"old", "new", "new", "other"}, known);
  EXPECT_EQ(pending, (std::vector<std::pair<std::string, std::string>>{{path_hash("new"), "new"},
                                                                        {path_hash("other"), "other"}}));
}

}  // namespace
}  // namespace tovimar
