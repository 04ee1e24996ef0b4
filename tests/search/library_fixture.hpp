#pragma once
// A `library` table written straight through the store, for the search tests:
// one row per frame, with the columns the indexing run writes.
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace tovimar::test {

struct FrameRow {
  std::string path;
  double t = 0;
  std::optional<double> dur;
  std::vector<float> vector;
  std::string kind = "clip";
};

// Creates the `library` table (vector size `dim`) in the application's store when
// missing and appends the rows; thumbs are "<path>@<t>.jpg".
void write_library_rows(App& app, std::uint32_t dim, const std::vector<FrameRow>& rows);

}  // namespace tovimar::test
