#pragma once
// The faces pass: every sampled frame of the library is scanned for faces once
// (again only when its file's modification time changes), its faces assigned
// to people of the registry, and the rows appended to the `faces` table in
// batches of 8 frames, with `face-progress` events {done, total}. Rows of
// frames that left the library or changed are deleted first. Runs under the
// analysis-pass protocol (analysis/pass_run.hpp).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "analysis/faces/faces_table.hpp"
#include "analysis/pass_run.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

inline constexpr std::size_t frames_per_face_batch = 8;

// The detector's and the recogniser's files, or nothing when either is missing.
std::optional<std::pair<fs::path, fs::path>> faces_model_files(PassServices& services);

// Frames ordered by path (byte order), then by time (not-a-number last), then by thumbnail.
void sort_frames(std::vector<FrameRow>& frames);

// One run of the pass (the body the protocol runs).
boost::asio::awaitable<Status> faces_pass_run(PassServices& services);

// The pass as the scheduler runs it.
AnalysisPassDefinition faces_pass_definition();

}  // namespace tovimar
