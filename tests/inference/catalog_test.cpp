#include <gtest/gtest.h>

#include "app/app.hpp"
#include "build_config.hpp"
#include "inference/catalog.hpp"
#include "inference/model_files.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

// Files of exact sizes without writing their bytes.
void make_sized_file(const fs::path& p, std::uint64_t size) {
  test::write_text(p, "");
  fs::resize_file(p, size);
}

TEST(ModelCatalog, BuiltInTable) {
  auto catalog = model_catalog();
  std::vector<std::string> ids;
  std::size_t files = 0;
  for (const auto& m : catalog) {
    ids.push_back(m.id);
    files += m.files.size();
    for (const auto& f : m.files) EXPECT_EQ(f.sha256.size(), 64u) << m.id << "/" << f.name;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"mobileclip-s2", "siglip-b16", "migan", "chatterbox-turbo",
                                           "chatterbox-multilingual", "yolox", "whisper-base",
                                           "caption-internvl3-1b", "faces-yunet-sface", "ocr-ppocrv6-tiny",
                                           "text-e5-small"}));
  EXPECT_EQ(files, 42u);

  auto e5 = find_catalog_model("text-e5-small");
  ASSERT_TRUE(e5);
  EXPECT_EQ(e5->files[0].name, "model.onnx");
  EXPECT_EQ(model_total_size(*e5), 118'308'185u + 17'082'730u);
  EXPECT_FALSE(find_catalog_model("Text-E5-Small"));
  EXPECT_FALSE(find_catalog_model(""));
}

TEST(ModelFiles, InstalledByExactSizesInCatalogueOrder) {
  HeadlessShell shell;
  App app(shell, 1);
  auto models = *data_dir() / "models";

  // An unknown id is not installed, yet its folder path is answered and `models` is made.
  EXPECT_FALSE(model_installed("no-such-model"));
  EXPECT_EQ(*model_dir("no-such-model"), models / "no-such-model");
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_FALSE(fs::exists(models / "no-such-model"));

  // Downloads finish in another order than the catalogue's.
  for (const char* id : {"text-e5-small", "siglip-b16", "mobileclip-s2"}) {
    auto model = find_catalog_model(id);
    for (const auto& f : model->files) make_sized_file(models / id / f.name, f.size);
  }
  EXPECT_EQ(installed_model_ids(), (std::vector<std::string>{"mobileclip-s2", "siglip-b16", "text-e5-small"}));

  // One byte off, a leftover `.part`, or a missing file: not installed.
  fs::resize_file(models / "siglip-b16" / "config.json", 337);
  fs::rename(models / "text-e5-small" / "tokenizer.json", models / "text-e5-small" / "tokenizer.json.part");
  EXPECT_EQ(installed_model_ids(), (std::vector<std::string>{"mobileclip-s2"}));

  EXPECT_EQ(model_file("siglip-b16", "config.json"), models / "siglip-b16" / "config.json");
  EXPECT_EQ(model_file("text-e5-small", "tokenizer.json"), std::nullopt);
}

// The development model folder lies in the source tree; this test uses an id of its own
// there and removes it afterwards.
TEST(ModelFiles, DevelopmentFolderCountsByExistenceOnly) {
  HeadlessShell shell;
  App app(shell, 1);
  std::string id = "test-dev-model-" + std::to_string(::getpid());
  replace_model_catalog({{id, {{"a.onnx", std::string(64, '0'), 100}, {"b.json", std::string(64, '0'), 10}}}});
  fs::path dev = development_tree() / "resources" / "models" / id;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
      fs::remove(p.parent_path(), ec);  // only when no other model is there
    }
  } cleanup{dev};

  auto download = *model_dir(id);
  make_sized_file(download / "a.onnx", 100);
  make_sized_file(download / "b.json", 9);  // wrong length
  EXPECT_FALSE(model_installed(id));

  make_sized_file(dev / "a.onnx", 1);  // lengths are not compared there
  EXPECT_FALSE(model_installed(id));
  make_sized_file(dev / "b.json", 1);
  EXPECT_TRUE(model_installed(id));

  fs::remove(download / "b.json");
  EXPECT_EQ(model_file(id, "b.json"), dev / "b.json");
  EXPECT_EQ(model_file(id, "a.onnx"), download / "a.onnx");
}

}  // namespace
}  // namespace tovimar
