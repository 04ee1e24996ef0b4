#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "analysis/captions/captions_pass.hpp"
#include "analysis/faces/face_detect.hpp"
#include "analysis/ocr/ocr_pass.hpp"
#include "analysis/speech/transcribe.hpp"
#include "app/app.hpp"
#include "build_config.hpp"
#include "cliptools/erase.hpp"
#include "cliptools/subject_track.hpp"
#include "embedder/e5.hpp"
#include "inference/catalog.hpp"
#include "inference/model_files.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "library/settings.hpp"
#include "support/test_env.hpp"
#include "voice/narration.hpp"

namespace tovimar {
namespace {

// Files of exact sizes without writing their bytes.
void make_sized_file(const fs::path& p, std::uint64_t size) {
  test::write_text(p, "");
  fs::resize_file(p, size);
}

// What the catalogue is for: every model that a pass, a tool or a setting asks
// for can be downloaded, and every file can be checked once it has come.
TEST(ModelCatalog, HoldsEveryModelTheProgramAsksForWithCheckableFiles) {
  const std::string default_model = default_model_id();
  const std::string_view named[] = {
      default_model,  whisper_model_id, caption_model_id,   ocr_model_id,       faces_model_id,
      e5_model_id,    erase_model_id,   track_model_id,     tts_turbo_model_id, tts_multilingual_model_id,
  };
  const ModelCatalog catalog;
  for (auto id : named) EXPECT_TRUE(catalog.find(id)) << id << " is not in the catalogue";

  std::set<std::string> ids;
  for (const auto& m : catalog.models()) {
    EXPECT_TRUE(ids.insert(m.id).second) << m.id << " is listed twice";
    EXPECT_FALSE(m.files.empty()) << m.id;
    std::set<std::string> names;
    for (const auto& f : m.files) {
      EXPECT_TRUE(names.insert(f.name).second) << m.id << "/" << f.name << " is listed twice";
      EXPECT_GT(f.size, 0u) << m.id << "/" << f.name;
      EXPECT_EQ(f.sha256.size(), 64u) << m.id << "/" << f.name;
      EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << m.id << "/" << f.name;
    }
  }
}

// Ids are matched byte for byte.
TEST(ModelCatalog, FindsByExactId) {
  const ModelCatalog catalog;
  auto e5 = catalog.find(e5_model_id);
  ASSERT_TRUE(e5);
  EXPECT_EQ(e5->id, e5_model_id);
  EXPECT_EQ(model_total_size(*e5), std::accumulate(e5->files.begin(), e5->files.end(), std::uint64_t{0},
                                                   [](std::uint64_t n, const auto& f) { return n + f.size; }));
  EXPECT_FALSE(catalog.find("Text-E5-Small"));
  EXPECT_FALSE(catalog.find(std::string(e5_model_id) + " "));
  EXPECT_FALSE(catalog.find(""));
}

TEST(ModelFiles, InstalledByExactSizesInCatalogueOrder) {
  HeadlessShell shell;
  App app(shell, 1);
  auto models = *data_dir() / "models";

  // An unknown id is not installed, yet its folder path is answered and `models` is made.
  EXPECT_FALSE(model_installed(app.state().catalog, "no-such-model"));
  EXPECT_EQ(*model_dir("no-such-model"), models / "no-such-model");
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_FALSE(fs::exists(models / "no-such-model"));

  // Downloads finish in another order than the catalogue's.
  for (const char* id : {"text-e5-small", "siglip-b16", "mobileclip-s2"}) {
    auto model = app.state().catalog.find(id);
    for (const auto& f : model->files) make_sized_file(models / id / f.name, f.size);
  }
  EXPECT_EQ(installed_model_ids(app.state().catalog), (std::vector<std::string>{"mobileclip-s2", "siglip-b16", "text-e5-small"}));

  // One byte off, a leftover `.part`, or a missing file: not installed.
  fs::resize_file(models / "siglip-b16" / "config.json", 337);
  fs::rename(models / "text-e5-small" / "tokenizer.json", models / "text-e5-small" / "tokenizer.json.part");
  EXPECT_EQ(installed_model_ids(app.state().catalog), (std::vector<std::string>{"mobileclip-s2"}));

  EXPECT_EQ(model_file("siglip-b16", "config.json"), models / "siglip-b16" / "config.json");
  EXPECT_EQ(model_file("text-e5-small", "tokenizer.json"), std::nullopt);
}

// The development model folder lies in the source tree; this test uses an id of its own
// there and removes it afterwards.
TEST(ModelFiles, DevelopmentFolderCountsByExistenceOnly) {
  HeadlessShell shell;
  App app(shell, 1);
  std::string id = "test-dev-model-" + std::to_string(::getpid());
  app.state().catalog.replace({{id, {{"a.onnx", std::string(64, '0'), 100}, {"b.json", std::string(64, '0'), 10}}}});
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
  EXPECT_FALSE(model_installed(app.state().catalog, id));

  make_sized_file(dev / "a.onnx", 1);  // lengths are not compared there
  EXPECT_FALSE(model_installed(app.state().catalog, id));
  make_sized_file(dev / "b.json", 1);
  EXPECT_TRUE(model_installed(app.state().catalog, id));

  fs::remove(download / "b.json");
  EXPECT_EQ(model_file(id, "b.json"), dev / "b.json");
  EXPECT_EQ(model_file(id, "a.onnx"), download / "a.onnx");
}

}  // namespace
}  // namespace tovimar
