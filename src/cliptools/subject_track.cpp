/*
 * Finds where the subject is in a time window of a video. A cached track is answered at once;
 * otherwise ffmpeg extracts frames, and each is letterboxed, run through the detector, decoded
 * against the grid, cleared of overlapping boxes and reduced to one point. The letterbox, the grid
 * and the decoding must share the same input size and scale, or boxes land in the wrong place. A
 * missing model or session gives a centred track, while failed extraction is an error.
 */
#include "cliptools/subject_track.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "editing/numbers.hpp"
#include "inference/exit_guard.hpp"
#include "inference/model_files.hpp"
#include "inference/onnx_session.hpp"
#include "inference/runtime_library.hpp"
#include "library/path_hash.hpp"
#include "media/tools.hpp"
#include "util/start_failure.hpp"
#include "util/atomic_file.hpp"
#include "util/state_file.hpp"
#include "util/json_records.hpp"
#include "util/process.hpp"
#include "util/run_folder.hpp"
#include "util/saturate.hpp"

namespace tovimar {

// All four fields are required, so a cached sample lacking one fails the parse and the window is
// detected again.
template <>
struct JsonReader<RoiSample> {
  static Result<RoiSample> read(const json& v) {
    RecordReader r(v, "RoiSample", {"t", "cx", "cy", "conf"});
    TRY_STATUS(r.check());
    RoiSample s;
    s.t = TRY(r.required<double>("t"));
    s.cx = TRY(r.required<double>("cx"));
    s.cy = TRY(r.required<double>("cy"));
    s.conf = TRY(r.required<double>("conf"));
    return s;
  }
};

namespace {

constexpr std::uint32_t default_detector_side = 416;
// Part of both the cache file's name and its content, so raising it leaves earlier tracks unused.
constexpr std::uint32_t track_version = 1;
constexpr float min_objectness = 0.05f;
constexpr float min_score = 0.35f;
constexpr double max_overlap = 0.5;
// Fraction of a box's height by which its centre is raised.
constexpr double head_lift = 0.08;

// Writes the low byte first whatever the machine's byte order, so the hashed bytes are the same
// everywhere: 0x0102 in four bytes is 02 01 00 00.
void append_le(std::string& bytes, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void emit_reframe_progress(const ClipToolServices& ctx, std::size_t done, std::size_t total, std::string_view stage) {
  ctx.emit(reframe_progress_event, json{{"done", done}, {"total", total}, {"stage", stage}});
}

// Confidence 0 makes callers count nothing as tracked. The end time is at least 0.05 s so that the
// two samples never coincide.
RoiTrack centred_track(double duration) {
  return RoiTrack{track_version, {{0, 0.5, 0.5, 0}, {std::max(duration, 0.05), 0.5, 0.5, 0}}};
}

// The detector's input height and width from its first input, 416 x 416 when unknown.
std::pair<std::uint32_t, std::uint32_t> detector_size(const OnnxSession& session) {
  if (!session.inputs().empty()) {
    const auto& shape = session.inputs()[0].shape;
    // The shape is read as batch, channels, height, width; a size that is not positive, as for a
    // dynamic dimension, falls back to the default.
    if (shape.size() >= 4 && shape[2] > 0 && shape[3] > 0)
      return {saturating_cast<std::uint32_t>(static_cast<double>(shape[2])),
              saturating_cast<std::uint32_t>(static_cast<double>(shape[3]))};
  }
  return {default_detector_side, default_detector_side};
}

// A frame that cannot be decoded or run gives the centre with confidence 0 instead of ending the
// track, so there is still one sample per frame and the times stay aligned.
RoiSample sample_frame(OnnxSession& session, const fs::path& file, std::uint32_t height, std::uint32_t width,
                       const std::vector<GridPoint>& grid, double t) {
  const RoiSample centre{t, 0.5, 0.5, 0};
  auto frame = decode_rgb_image(file);
  if (!frame) return centre;
  DetectorInput input = letterbox_for_detector(*frame, height, width);
  if (session.inputs().empty() || session.outputs().empty()) return centre;
  std::vector<std::pair<std::string, Tensor>> inputs;
  inputs.emplace_back(session.inputs()[0].name,
                      Tensor::from<float>({1, 3, height, width}, std::span<const float>(input.values)));
  auto outputs = session.run(inputs, {session.outputs()[0].name});
  if (!outputs || outputs->empty() || (*outputs)[0].type != TensorType::float32) return centre;
  const auto kept = suppress_overlaps(
      decode_detections((*outputs)[0].values<float>(), grid, frame->width, frame->height, input.scale), max_overlap);
  return subject_point(kept, t);
}

}  // namespace

std::string write_roi_track(const RoiTrack& track) {
  // Keys in record order; numbers in their shortest exact form.
  std::string out = fmt::format("{{\"ver\":{},\"samples\":[", track.ver);
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    const auto& s = track.samples[i];
    if (i) out += ",";
    out += fmt::format("{{\"t\":{},\"cx\":{},\"cy\":{},\"conf\":{}}}", json(s.t).dump(), json(s.cx).dump(),
                       json(s.cy).dump(), json(s.conf).dump());
  }
  out += "]}";
  return out;
}

// The version is handed back unchecked; detect_subject_track compares it before using the track.
Result<RoiTrack> parse_roi_track(std::string_view text) {
  auto v = TRY(parse_json_text(text));
  RecordReader r(v, "RoiTrack", {"ver", "samples"});
  TRY_STATUS(r.check());
  RoiTrack track;
  track.ver = TRY(r.required<std::uint32_t>("ver"));
  track.samples = TRY(r.required<std::vector<RoiSample>>("samples"));
  return track;
}

// Also creates the folder, so the path returned can be written to directly.
std::optional<fs::path> roi_track_cache_path(const fs::path& cache_dir, std::string_view path, double start,
                                             double end) {
  const fs::path folder = cache_dir / "reframe";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  std::string bytes = lossy_utf8(path);
  // This byte never occurs in UTF-8, so it marks clearly where the path ends and the numbers
  // begin.
  bytes.push_back(static_cast<char>(0xff));
  struct stat st {};
  // Stays 0 when the file cannot be queried or its time lies before 1970.
  std::uint64_t mtime = 0;
  if (::stat(std::string(path).c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
    mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  append_le(bytes, mtime, 8);
  // The order and widths of these fields decide the file name; changing them makes existing cache
  // files unreachable. A start of 2.5 s enters as 2500.
  append_le(bytes, static_cast<std::uint64_t>(saturating_cast<std::int64_t>(start * 1000)), 8);
  append_le(bytes, static_cast<std::uint64_t>(saturating_cast<std::int64_t>(end * 1000)), 8);
  append_le(bytes, subject_samples_per_second, 8);
  append_le(bytes, track_version, 4);
  return folder / fmt::format("{:016x}.json", siphash13(bytes));
}

// The order of the points is the contract with decode_detections, which pairs output row k with
// point k: finest stride first, then row by row. A 416 x 416 input gives 52 x 52 + 26 x 26 + 13 x
// 13 = 3549 points.
std::vector<GridPoint> detector_grid(std::uint32_t height, std::uint32_t width) {
  std::vector<GridPoint> grid;
  for (std::uint32_t s : {8u, 16u, 32u}) {
    if (s > height) continue;
    for (std::uint32_t gy = 0; gy < height / s; ++gy) {
      if (s > width) continue;
      for (std::uint32_t gx = 0; gx < width / s; ++gx) grid.push_back({gx, gy, s});
    }
  }
  return grid;
}

DetectorInput letterbox_for_detector(const RgbImage& frame, std::uint32_t height, std::uint32_t width) {
  DetectorInput in;
  const std::size_t plane = static_cast<std::size_t>(height) * width;
  in.values.assign(3 * plane, 114.0f);
  const double wr = static_cast<double>(width) / frame.width, hr = static_cast<double>(height) / frame.height;
  // A 960 x 540 frame for a 416 x 416 input has ratios 0.433 and 0.770; the smaller gives 416 x
  // 234, and rows 234 to 415 keep the fill value.
  in.scale = std::min(wr, hr);
  if (std::isnan(in.scale)) in.scale = wr;
  auto side = [&](int n) {
    return std::max<std::uint32_t>(1, saturating_round<std::uint32_t>(static_cast<double>(n) * in.scale));
  };
  const std::uint32_t sw = side(frame.width), sh = side(frame.height);
  const RgbImage scaled = resize_triangle(frame, static_cast<int>(sw), static_cast<int>(sh));
  // The bounds keep a scaled side that exceeds the input from writing past its plane.
  for (std::uint32_t y = 0; y < std::min(sh, height); ++y)
    for (std::uint32_t x = 0; x < std::min(sw, width); ++x) {
      const std::uint8_t* px = scaled.pixels.data() + (static_cast<std::size_t>(y) * sw + x) * 3;
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      in.values[i] = px[2];
      in.values[plane + i] = px[1];
      in.values[2 * plane + i] = px[0];
    }
  return in;
}

std::vector<ScoredBox> decode_detections(std::span<const float> output, const std::vector<GridPoint>& grid,
                                         double frame_width, double frame_height, double scale) {
  std::vector<ScoredBox> out;
  const std::size_t rows = grid.size(), length = output.size();
  // The output must divide evenly into the grid's rows, each with four box values, an objectness
  // and at least one class score.
  if (length == 0 || rows == 0 || length % rows != 0 || length / rows < 6) return out;
  const std::size_t columns = length / rows;
  // The size of the scaled picture without its padding. Dividing by it turns detector pixels
  // directly into fractions of the original frame.
  const double sw = std::max(frame_width * scale, 1.0), sh = std::max(frame_height * scale, 1.0);
  // Box values can be NaN or, after the exponential, infinite; they end as 0 and 1 here.
  auto fraction = [](double v) { return std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 1.0); };
  for (std::size_t k = 0; k < rows; ++k) {
    const float* row = output.data() + k * columns;
    const float objectness = row[4];
    // Negated so that a NaN objectness is skipped too. This cheap test comes before the scan over
    // the classes.
    if (!(objectness >= min_objectness)) continue;
    std::size_t best = 0;
    float best_score = 0;
    for (std::size_t c = 5; c < columns; ++c)
      if (row[c] > best_score) {
        best_score = row[c];
        best = c - 5;
      }
    const float score = objectness * best_score;
    if (!(score >= min_score)) continue;
    const GridPoint& g = grid[k];
    const double s = g.stride;
    // Centres are offsets from the grid cell in units of its stride, and sizes are logarithms in
    // the same units. With a scaled width of 416, offset 0.5 in column 26 at stride 8 gives 26.5 x
    // 8 / 416 = 0.51.
    out.push_back(ScoredBox{fraction((row[0] + g.gx) * s / sw), fraction((row[1] + g.gy) * s / sh),
                            fraction(std::exp(static_cast<double>(row[2])) * s / sw),
                            fraction(std::exp(static_cast<double>(row[3])) * s / sh), static_cast<double>(score),
                            best});
  }
  return out;
}

RoiSample subject_point(const std::vector<ScoredBox>& kept, double t) {
  double weight_sum = 0, cx = 0, cy = 0, conf = 0;
  for (const auto& d : kept) {
    if (d.label != 0) continue;
    // Large, confident boxes dominate: 0.2 x 0.5 at score 0.8 weighs 0.08, against 0.01 for 0.1 x
    // 0.2 at 0.5. With centres at 0.3 and 0.9 the result is 0.37. The floor keeps a box of no area
    // from weighing nothing.
    const double q = std::max(d.w * d.h, 0.0001) * d.score;
    weight_sum += q;
    cx += q * d.cx;
    cy += q * (d.cy - head_lift * d.h);
    conf = std::max(conf, d.score);
  }
  // Only the vertical centre needs clamping, since the lift can push it above the top edge.
  if (weight_sum > 0) return RoiSample{t, cx / weight_sum, std::clamp(cy / weight_sum, 0.0, 1.0), conf};
  // Without a box of class 0, the highest score of any class decides, without the lift; on a tie
  // the later box wins.
  const ScoredBox* best = nullptr;
  for (const auto& d : kept)
    if (!best || d.score >= best->score) best = &d;
  if (best) return RoiSample{t, best->cx, best->cy, best->score};
  return RoiSample{t, 0.5, 0.5, 0};
}

Result<RoiTrack> detect_subject_track(const ClipToolServices& ctx, const std::string& path, double start,
                                      double duration) {
  std::optional<fs::path> cache_file;
  if (ctx.cache_dir) cache_file = roi_track_cache_path(*ctx.cache_dir, path, start, start + duration);
  if (cache_file) {
    // A cache file is read like a state file: no link followed, nothing waited on, bounded.
    if (auto text = read_whole_file(*cache_file, {.follow_links = false, .max_bytes = state_file_max_bytes})) {
      auto cached = parse_roi_track(*text);
      // An unreadable track or one of another version is not an error; detection simply runs and
      // may replace it.
      if (cached && cached->ver == track_version) return *cached;
    }
  }

  // These fallbacks return before any frame is extracted and are not cached, so a model installed
  // later takes effect on the next call.
  auto model = model_file(track_model_id, "yolox.onnx");
  if (!model) return centred_track(duration);
  locate_onnx_runtime();
  auto session = open_session_file(*model);
  if (!session) return centred_track(duration);
  install_exit_guard();

  if (!ctx.cache_dir) return fail(ctx.cache_dir.error());
  emit_reframe_progress(ctx, 0, 1, "extract");
  auto work = TRY(RunFolder::create(*ctx.cache_dir / "reframe_work"));

  // Seeking before the input makes the duration count from the start point. Pictures wider than
  // 960 are reduced, and -2 keeps the height even.
  auto extracted = run_process(ProcessCommand{
      "ffmpeg",
      {"-v", "error", "-y", "-ss", fixed(start, 3), "-i", tool_path(path), "-t", fixed(duration, 3), "-vf",
       fmt::format("fps={},scale='min(960,iw)':-2", subject_samples_per_second), "-vsync", "0", "-start_number", "0",
       (work.path() / "s_%06d.png").string()}});
  if (!extracted)
    return fail(fmt::format("ffmpeg 启动失败（确认已安装 ffmpeg）：{}", start_failure_reason(extracted.error())));
  if (!extracted->success()) return fail("重构图：拆帧失败");

  std::vector<fs::path> frames;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(work.path(), ec))
    if (entry.path().extension() == ".png") frames.push_back(entry.path());
  if (ec) return fail(ec.message());
  // ffmpeg can succeed without writing a picture, for example when the window starts past the end.
  if (frames.empty()) return fail("重构图：未取到任何帧");
  // Directory order is unspecified; the zero-padded numbers make name order the time order that
  // the sample times rely on.
  std::sort(frames.begin(), frames.end());

  const auto [height, width] = detector_size(*session);
  const auto grid = detector_grid(height, width);
  const std::size_t n = frames.size();
  emit_reframe_progress(ctx, 0, n, "detect");
  RoiTrack track;
  for (std::size_t i = 0; i < n; ++i) {
    // The 0.2 s step is the inverse of subject_samples_per_second and must change with it; frame 7
    // is at 1.4 s.
    track.samples.push_back(sample_frame(*session, frames[i], height, width, grid, static_cast<double>(i) * 0.2));
    // Reports every fourth frame and the last: for ten frames, after 1, 5, 9 and 10.
    if (i % 4 == 0 || i + 1 == n) emit_reframe_progress(ctx, i + 1, n, "detect");
  }
  { RunFolder finished = std::move(work); }  // the frames are no longer needed

  const bool found = std::any_of(track.samples.begin(), track.samples.end(), [](const auto& s) { return s.conf > 0; });
  // A track that found nothing is not stored, so the next call tries again. A failed write is
  // ignored because the track itself is still answered.
  if (found && cache_file) (void)write_file_atomic(*cache_file, write_roi_track(track));
  emit_reframe_progress(ctx, n, n, "done");
  return track;
}

}  // namespace tovimar
