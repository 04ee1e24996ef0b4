#include "library_fixture.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "index/path_hash.hpp"
#include "index/store.hpp"
#include "index/store_access.hpp"

namespace tovimar::test {

namespace {

Schema library_schema(std::uint32_t dim) {
  return Schema{{text_field("video_id"), text_field("path"), text_field("name"), text_field("kind"), f64_field("t"),
                 f64_field("dur", true), text_field("thumb"), text_field("source_root"), f64_field("mtime"),
                 vector_field("vector", dim)}};
}

}  // namespace

void write_library_rows(App& app, std::uint32_t dim, const std::vector<FrameRow>& rows) {
  auto conn = connect_store_blocking(app.state());
  ASSERT_TRUE(conn) << conn.error();
  auto existing = open_table_if_exists(*conn, "library");
  ASSERT_TRUE(existing) << existing.error();
  Table table;
  if (*existing) {
    table = **existing;
  } else {
    auto made = conn->store->create_table("library", library_schema(dim));
    ASSERT_TRUE(made) << made.error();
    table = *made;
  }
  TextColumn video_id, path, name, kind, thumb, root;
  F64Column t, dur, mtime;
  VectorColumn vec;
  vec.dim = dim;
  for (const auto& r : rows) {
    const std::filesystem::path p(r.path);
    video_id.values.push_back(path_hash(r.path));
    path.values.push_back(r.path);
    name.values.push_back(p.filename().string());
    kind.values.push_back(r.kind);
    t.values.push_back(r.t);
    dur.values.push_back(r.dur.value_or(0));
    dur.valid.push_back(r.dur ? 1 : 0);
    thumb.values.push_back(fmt::format("{}@{}.jpg", r.path, r.t));
    root.values.push_back(p.parent_path().string());
    mtime.values.push_back(0);
    vec.values.insert(vec.values.end(), r.vector.begin(), r.vector.end());
  }
  auto batch = make_batch(library_schema(dim), {video_id, path, name, kind, t, dur, thumb, root, mtime, vec});
  ASSERT_TRUE(batch) << batch.error();
  auto appended = table.append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

}  // namespace tovimar::test
