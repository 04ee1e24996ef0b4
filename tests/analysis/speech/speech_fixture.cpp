/*
 * Prepares what tests need on disk, on PATH and in the library table. The model and the tools
 * folder are built on first use and then shared for the life of the process, so their makers run
 * once. Failures are reported through gtest and not returned, so a caller carries on after one
 * unless it checks.
 */
#include "analysis/speech/speech_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "library/library_table.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "store/store.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

const fs::path& tiny_whisper_model() {
  static const fs::path model = [] {
    fs::path out = make_temp_dir("tiny-whisper") / "ggml-base.bin";
    auto run = run_process(ProcessCommand{TOVIMAR_TEST_PYTHON, {TOVIMAR_TINY_WHISPER_SCRIPT, out.string()}});
    // EXPECT, because ASSERT cannot be used in a lambda that returns a value; the path is returned
    // and kept even after a failure.
    EXPECT_TRUE(run && run->success()) << (run ? run->stderr_text : run.error());
    return out;
  }();
  return model;
}

void install_whisper_model() {
  const fs::path dir = *data_dir() / "models" / "whisper-base";
  fs::create_directories(dir);
  fs::copy_file(tiny_whisper_model(), dir / "ggml-base.bin", fs::copy_options::overwrite_existing);
}

const fs::path& whisper_tools_dir() {
  static const fs::path dir = [] {
    fs::path d = make_temp_dir("whisper-tools");
    fs::create_symlink(TOVIMAR_WHISPER_CLI_BIN, d / "whisper-cli");
    return d;
  }();
  return dir;
}

void put_whisper_on_path(bool present) {
  // Taken at the first call, so repeated calls build on the same base and never stack the folder
  // twice.
  static const std::string original = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const std::string path = present ? whisper_tools_dir().string() + ":" + original : original;
  ::setenv("PATH", path.c_str(), 1);
}

fs::path make_spoken_clip(const fs::path& out, const std::string& words) {
  fs::create_directories(out.parent_path());
  const fs::path wav = out.parent_path() / (out.stem().string() + "-voice.wav");
  auto spoken = run_process(ProcessCommand{TOVIMAR_ESPEAK, {"-w", wav.string(), words}});
  EXPECT_TRUE(spoken && spoken->success()) << (spoken ? spoken->stderr_text : spoken.error());
  // The colour source has no end, so -shortest is what stops the encoding when the speech runs
  // out.
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x48:r=10", "-i", wav.string(), "-shortest", "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
  return out;
}

// Appends without looking for existing rows, so seeding the same row twice stores it twice.
void seed_library(App& app, const std::vector<SeedRow>& rows) {
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn) << conn.error();
  const Schema schema = library_schema(3);
  auto table = open_table_if_exists(*conn, "library");
  ASSERT_TRUE(table) << table.error();
  Table library;
  if (*table) {
    library = **table;
  } else {
    auto created = conn->store->create_table("library", schema);
    ASSERT_TRUE(created) << created.error();
    library = *created;
  }
  std::vector<LibraryRow> lib;
  for (const auto& r : rows) {
    LibraryRow row;
    // Rows of one path share an id, but different paths can also meet in the same one of 100000
    // values, so tell files apart by path.
    row.video_id = fmt::format("v{}", std::hash<std::string>{}(r.path) % 100000);
    row.path = r.path;
    row.name = fs::path(r.path).stem().string();
    row.kind = r.kind;
    row.t = r.t;
    row.thumb = fmt::format("{}_{}.jpg", r.path, r.t);
    row.source_root = fs::path(r.path).parent_path().string();
    row.mtime = r.mtime;
    // Its length must match the 3 given to the schema and the batch.
    row.vector = {1, 0, 0};
    lib.push_back(std::move(row));
  }
  auto batch = build_library_batch(schema, lib, 3);
  ASSERT_TRUE(batch) << batch.error();
  auto appended = library.append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

std::vector<std::string> asr_work_files() {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing folder yields an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(*cache_dir() / "asr", ec)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace tovimar::test
