/*
 * Puts on disk and in the store what a faces test starts from, and reads back the face rows that
 * result. The two model files are generated at first use by a Python script and shared by the
 * whole process, then copied under the data directory, so tests may replace or delete the
 * installed copies. Frames are drawn by ffmpeg. The store helpers each open their own blocking
 * connection from the app.
 */
#include "analysis/faces/faces_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/library_table.hpp"
#include "library/path_hash.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "store/store.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

namespace {

// The static's initialiser runs the script once, however many tests ask. EXPECT is used because
// ASSERT cannot return from a lambda that yields a path; after a failed script the path is still
// returned and the failure is recorded.
const fs::path& face_models_dir() {
  static const fs::path dir = [] {
    fs::path out = make_temp_dir("face-models");
    auto run = run_process(ProcessCommand{"/usr/bin/python3", {TOVIMAR_FACE_MODELS_SCRIPT, out.string()}});
    EXPECT_TRUE(run && run->success()) << (run ? run->stderr_text : run.error());
    return out;
  }();
  return dir;
}

}  // namespace

const fs::path& synthetic_detector() {
  static const fs::path model = face_models_dir() / "yunet.onnx";
  return model;
}

const fs::path& synthetic_recogniser() {
  static const fs::path model = face_models_dir() / "sface.onnx";
  return model;
}

void install_face_models() {
  const fs::path dir = *data_dir() / "models" / "faces-yunet-sface";
  fs::create_directories(dir);
  // Overwriting restores a model that an earlier test swapped for another file.
  fs::copy_file(synthetic_detector(), dir / "yunet.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(synthetic_recogniser(), dir / "sface.onnx", fs::copy_options::overwrite_existing);
}

fs::path make_frame(const fs::path& out, const std::vector<Square>& squares) {
  fs::create_directories(out.parent_path());
  // "null" passes the picture through, so each square can be appended with a leading comma and an
  // empty list still gives a valid filter.
  std::string filter = "null";
  for (const auto& s : squares) filter += fmt::format(",drawbox=x={}:y={}:w=64:h=64:color={}:t=fill", s.x, s.y, s.colour);
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=1280x720", "-vf", filter, "-frames:v", "1", "-q:v", "2",
              out.string()});
  return out;
}


// Appends without replacing, so a second call can add a row with an existing thumb. A failed
// ASSERT leaves only this function, not the calling test.
void seed_library(App& app, const std::vector<LibraryFrame>& frames) {
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn) << conn.error();
  const Schema schema = library_schema(3);
  Table library = open_or_create_table(*conn, "library", schema);
  std::vector<LibraryRow> rows;
  for (const auto& f : frames) {
    LibraryRow row;
    row.video_id = path_hash(f.path);
    row.path = f.path;
    row.name = fs::path(f.path).stem().string();
    row.kind = f.kind;
    row.t = f.t;
    // Time 8 of a.jpg gives "a.jpg@8", so frames of one path stay distinct by time.
    row.thumb = f.thumb.empty() ? fmt::format("{}@{}", f.path, f.t) : f.thumb;
    row.source_root = fs::path(f.path).parent_path().string();
    row.mtime = f.mtime;
    // Its length must match the 3 given to the schema and the batch.
    row.vector = {1, 0, 0};
    rows.push_back(std::move(row));
  }
  auto batch = build_library_batch(schema, rows, 3);
  ASSERT_TRUE(batch) << batch.error();
  auto appended = library.append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

void set_library_mtime(App& app, const std::string& path, double mtime) {
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn) << conn.error();
  auto library = conn->store->open_table("library");
  ASSERT_TRUE(library) << library.error();
  auto updated = library->update(where_eq("path", path), {{"mtime", mtime}});
  ASSERT_TRUE(updated) << updated.error();
}

bool faces_table_exists(App& app) {
  auto conn = app.state().store.connect_blocking();
  EXPECT_TRUE(conn) << conn.error();
  // A failed lookup counts as no table.
  return conn && conn->store->has_table("faces").value_or(false);
}

std::vector<FaceRow> stored_faces(App& app) {
  std::vector<FaceRow> out;
  for (const auto& b : table_batches(app, [](const StoreConnection& c) { return open_faces_table(c); })) {
    const VectorColumn* vec = vector_column(b, "vector");
    for (std::size_t r = 0; r < b.num_rows(); ++r) {
      FaceRow row;
      // Filled by position: mtime comes before t, and swapping these two doubles would still
      // compile.
      row.frame = FrameRow{string_column(b, "path")->values[r], string_column(b, "name")->values[r],
                           string_column(b, "kind")->values[r], string_column(b, "source_root")->values[r],
                           f64_column(b, "mtime")->values[r],  f64_column(b, "t")->values[r],
                           string_column(b, "thumb")->values[r]};
      row.person = string_column(b, "person")->values[r];
      row.crop = string_column(b, "crop")->values[r];
      row.score = f64_column(b, "score")->values[r];
      row.vector.assign(vec->row(r), vec->row(r) + vec->dim);
      out.push_back(std::move(row));
    }
  }
  return out;
}


}  // namespace tovimar::test
