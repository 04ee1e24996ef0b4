// GET /v1/status over loopback HTTP: the library's size as the current model
// sees it, and the models whose files are all installed.
#include "support/api_fixture.hpp"
#include "app/services.hpp"
#include "index/indexing.hpp"
#include "inference/catalog.hpp"
#include "platform/base_dirs.hpp"
#include "library/store_access.hpp"
#include "store/store.hpp"
#include "support/library_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ApiRoutes;

TEST_F(ApiRoutes, StatusCountsTheLibraryOfTheCurrentModel) {
  auto empty = call("GET", "/v1/status");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json()["library"], nullptr);
  EXPECT_EQ(empty.json()["installed_models"], json::array());

  test::install_test_model();
  // The catalogue lists the tiny model's files with their own sizes, so it counts as installed.
  std::vector<ModelEntry> catalogue = app().state().catalog.models();
  for (auto& entry : catalogue)
    if (entry.id == "siglip-b16")
      for (auto& file : entry.files) file.size = fs::file_size(*data_dir() / "models" / entry.id / file.name);
  app().state().catalog.replace(catalogue);
  fs::path dir = test::make_temp_dir("status");
  test::make_colour_clip(dir / "red.mp4", {{"red", 2}});
  test::make_still(dir / "pattern.jpg", 64, 48);
  auto indexed = test::run_on(app(), index_folder(index_services(app()), dir.string()));
  ASSERT_TRUE(indexed) << indexed.error();
  ASSERT_GE(indexed->frames, 2u);

  auto counted = call("GET", "/v1/status");
  ASSERT_EQ(counted.status, 200);
  EXPECT_EQ(counted.json()["library"], json({{"frames", indexed->frames}, {"videos", 2}})) << counted.body;
  EXPECT_NE(counted.body.find("\"library\":{\"frames\":"), std::string::npos) << counted.body;
  EXPECT_EQ(counted.json()["installed_models"], json::array({"siglip-b16"}));

  // The library holds another model's vectors (four values, the model gives three): nothing to count.
  {
    auto conn = app().state().store.connect_blocking();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->store->drop_table("library"));
  }
  LibraryRow row;
  row.video_id = "v";
  row.path = (dir / "red.mp4").string();
  row.name = "red";
  row.kind = "clip";
  row.thumb = "t.jpg";
  row.source_root = dir.string();
  row.vector = {0.5f, 0.5f, 0.5f, 0.5f};
  test::append_library_rows(app(), {row}, 4);
  auto changed = call("GET", "/v1/status");
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(changed.json()["library"], nullptr) << changed.body;
  EXPECT_EQ(changed.json()["installed_models"], json::array({"siglip-b16"}));
}

}  // namespace
}  // namespace tovimar
