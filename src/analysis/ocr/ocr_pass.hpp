#pragma once
// The on-screen-text pass: every sampled frame of the library is read once by
// the text models, and its lines, joined with " · ", become one row of the `ocr`
// frame-text table (the empty text when nothing was found, the thumbnail could
// not be decoded or the models failed on it). Models that are missing or cannot
// be loaded end the run before any row, so the next run reads every frame.
// Frames are read 32 at a time on the blocking pool, each chunk under a grant of
// the processor budget (PassServices::cpu) and by one set of models per two granted
// cores, side by side; each chunk is followed by its rows, a drop of the search cache and an
// `ocr-progress` event {done, total}. Runs under the analysis-pass protocol
// (analysis/pass_run.hpp).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "analysis/frame_text.hpp"
#include "analysis/ocr/ocr_engine.hpp"
#include "analysis/pass_run.hpp"
#include "util/result.hpp"

namespace tovimar {

inline constexpr std::string_view ocr_model_id = "ocr-ppocrv6-tiny";
inline constexpr std::string_view ocr_log_target = "tovimar_lib::index::ocr";
inline constexpr std::string_view ocr_progress_event = "ocr-progress";
inline constexpr std::size_t ocr_frames_per_chunk = 32;

struct OcrModelFiles {
  std::filesystem::path detector;
  std::filesystem::path recognizer;
};

// Both model files, or nothing when either is missing.
std::optional<OcrModelFiles> ocr_model_files(PassServices& services);

// The `ocr` table, or nothing when the store has none.
Result<std::optional<Table>> open_ocr_table(const StoreConnection& conn);

// The text stored for the lines of one frame.
std::string join_frame_lines(const std::vector<std::string>& lines);

// One set of loaded text models per picture read at the same time.
using OcrReaders = std::vector<std::unique_ptr<OcrModels>>;

// Reads one chunk of frames, as many at once as there are readers; answers one
// row per frame, in order (a frame whose reading failed is logged and gets the
// empty text). Blocking.
std::vector<FrameTextRow> read_frame_texts(OcrReaders& readers, const std::vector<PendingFrame>& frames);

// One run of the pass (the body the protocol runs).
boost::asio::awaitable<Status> ocr_pass_run(PassServices& services);

// The pass as the scheduler runs it.
AnalysisPassDefinition ocr_pass_definition();

// The start-up fetch of the models when they are missing: runs `download` and
// logs its failure (the next start fetches again). A finished download starts
// the pass by itself.
boost::asio::awaitable<void> fetch_ocr_model(std::function<boost::asio::awaitable<Status>()> download);

}  // namespace tovimar
