/*
 * Makes the inputs of indexing tests and reads their results back. Stills come from ffmpeg's
 * colour source, while library_rows() turns the table's column batches into one struct per row.
 * colour_axis() then reduces a row's vector to the index of its strongest component, which a test
 * can compare with the colour it drew.
 */
#include "support/index_fixture.hpp"

#include <gtest/gtest.h>

#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "support/library_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include "support/model_fixtures.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

void install_dual_encoder(const std::string& model_id) { make_dual_encoder(*data_dir() / "models" / model_id); }

fs::path make_colour_still(const fs::path& out, const std::string& colour) {
  fs::create_directories(out.parent_path());
  // The colour source has no end of its own, so one frame is asked for.
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=64x48", "-frames:v", "1", out.string()});
  return out;
}

std::vector<StoredFrame> library_rows(App& app) {
  std::vector<StoredFrame> out;
  for (const auto& b : table_batches(app, [](const StoreConnection& c) { return open_table_if_exists(c, "library"); })) {
    auto text = [&](const char* n) { return string_column(b, n); };
    auto num = [&](const char* n) { return f64_column(b, n); };
    const auto* vec = vector_column(b, "vector");
    for (std::size_t i = 0; i < b.num_rows(); ++i) {
      // The initialisers follow the member order of StoredFrame; the vector is copied out of the
      // batch as the float range from row(i) to row(i) + dim.
      StoredFrame f{text("video_id")->values[i], text("path")->values[i],   text("name")->values[i],
                    text("kind")->values[i],     text("thumb")->values[i],  text("source_root")->values[i],
                    num("t")->values[i],         num("mtime")->values[i],   std::nullopt,
                    {vec->row(i), vec->row(i) + vec->dim}};
      // A null duration stays nullopt, so it cannot be mistaken for a length of 0.
      if (!num("dur")->is_null(i)) f.dur = num("dur")->values[i];
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The strict comparison keeps the first of equal components: {0.2, 0.7, 0.7} gives 1. An empty
// vector gives 0.
int colour_axis(const std::vector<float>& v) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(v.size()); ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

std::vector<nlohmann::json> progress_events(HeadlessShell& shell) {
  return shell.payloads_named("index-progress");
}

}  // namespace tovimar::test
