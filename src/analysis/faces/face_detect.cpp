/*
 * Turns sampled frames into embedded faces. extract_frame_images first fills the work folder for a
 * whole batch; detect_frame_faces then takes one frame at a time, makes its image if needed,
 * decodes and deletes it, and runs the detector. Each face that is wide enough is aligned to the
 * template, embedded and saved as a crop. The steps share file names through frame_image_path and
 * one scale factor, which shrinks or enlarges the frame for the detector and is divided out again
 * when boxes and landmarks are decoded.
 */
#include "analysis/faces/face_detect.hpp"

#include <algorithm>
#include <map>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "analysis/faces/registry.hpp"
#include "inference/exit_guard.hpp"
#include "library/pass_frames.hpp"
#include "library/path_hash.hpp"
#include "log/log.hpp"
#include "media/clip_reader.hpp"
#include "media/frame_times.hpp"
#include "media/picture_file.hpp"
#include "media/tools.hpp"
#include "platform/base_dirs.hpp"
#include "util/numeric.hpp"

namespace tovimar {

namespace {

// At a detector side of 640 these give grids of 80, 40 and 20 columns.
constexpr int strides[] = {8, 16, 32};

// The order matters: run_detector finds an output by position, stride index * 4 + kind index, so
// position 5 must be obj_16. A change to the order of kinds here needs the same change in its
// parts array.
std::vector<std::string> detector_outputs() {
  std::vector<std::string> names;
  for (int s : strides)
    for (auto kind : {"cls", "obj", "bbox", "kps"}) names.push_back(fmt::format("{}_{}", kind, s));
  return names;
}

// Compares names only; the element type is checked per run in fetch_output, and the lengths in
// decode_detections.
Status check_names(const OnnxSession& session, std::string_view model, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs) {
  auto has = [](const std::vector<TensorInfo>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const TensorInfo& t) { return t.name == name; });
  };
  for (const auto& name : inputs)
    if (!has(session.inputs(), name)) return fail(fmt::format("{} has no input `{}`", model, name));
  for (const auto& name : outputs)
    if (!has(session.outputs(), name)) return fail(fmt::format("{} has no output `{}`", model, name));
  return {};
}

// The named output as 32-bit floats.
Result<std::vector<float>> fetch_output(const Tensor& tensor, std::string_view name) {
  if (tensor.type != TensorType::float32) return fail(fmt::format("output `{}` is not a tensor of f32", name));
  auto values = tensor.values<float>();
  return std::vector<float>(values.begin(), values.end());
}

// Bilinear sample of channel c at (x, y); nothing when a neighbour falls outside.
bool sample(const RgbImage& img, float x, float y, float out[3]) {
  const float fx = std::floor(x), fy = std::floor(y);
  // Written as negated comparisons so that NaN is refused too, before the casts to int. The right
  // and lower neighbours must exist: in an image 100 wide, x = 98.5 is accepted and x = 99 is not.
  if (!(fx >= 0) || !(fy >= 0) || !(fx + 1 < static_cast<float>(img.width)) ||
      !(fy + 1 < static_cast<float>(img.height)))
    return false;
  const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  const float dx = x - fx, dy = y - fy;
  auto px = [&](int xx, int yy, int c) {
    return static_cast<float>(img.pixels[(static_cast<std::size_t>(yy) * img.width + xx) * 3 + c]);
  };
  for (int c = 0; c < 3; ++c) {
    const float top = px(x0, y0, c) * (1 - dx) + px(x0 + 1, y0, c) * dx;
    const float bottom = px(x0, y0 + 1, c) * (1 - dx) + px(x0 + 1, y0 + 1, c) * dx;
    out[c] = top * (1 - dy) + bottom * dy;
  }
  return true;
}

// The rectangle must lie inside the image, as crop_rect arranges; the row copies have no bounds
// check of their own.
RgbImage cut(const RgbImage& img, const CropRect& r) {
  RgbImage out{static_cast<int>(r.width), static_cast<int>(r.height), {}};
  out.pixels.resize(static_cast<std::size_t>(r.width) * r.height * 3);
  for (std::uint32_t y = 0; y < r.height; ++y) {
    const auto* src = img.pixels.data() + ((static_cast<std::size_t>(r.y) + y) * img.width + r.x) * 3;
    std::copy_n(src, static_cast<std::size_t>(r.width) * 3, out.pixels.data() + static_cast<std::size_t>(y) * r.width * 3);
  }
  return out;
}

void save_jpeg(const RgbImage& img, const fs::path& path, int quality) {
  // A crop that cannot be saved keeps its recorded path.
  (void)write_jpeg_image(path, img, quality);
}

}  // namespace

int face_session_threads(unsigned hardware_threads) {
  if (hardware_threads == 0) return 2;
  return static_cast<int>(std::clamp(hardware_threads, 2u, 8u));
}

Result<std::shared_ptr<FaceSessions>> load_face_sessions(const fs::path& detector, const fs::path& recogniser,
                                                         int threads) {
  OnnxSession det = TRY(open_session_file(detector, threads));
  // A wrong model fails here at load time, before the second file is opened, rather than on the
  // first frame.
  TRY_STATUS(check_names(det, "face detector", {"input"}, detector_outputs()));
  OnnxSession rec = TRY(open_session_file(recogniser, threads));
  TRY_STATUS(check_names(rec, "face recogniser", {"data"}, {"fc1"}));
  install_exit_guard();
  return std::make_shared<FaceSessions>(FaceSessions{std::move(det), std::move(rec)});
}

// One factor for both axes keeps faces undistorted: 1920 x 1080 gives min(0.333, 0.593) = 0.333,
// and a 320 x 240 frame is enlarged by 2.
float detector_scale(int width, int height) {
  const float by_width = static_cast<float>(detector_side) / static_cast<float>(width);
  const float s = std::min(by_width, static_cast<float>(detector_side) / static_cast<float>(height));
  return std::isnan(s) ? by_width : s;
}

std::vector<float> detector_tensor(const RgbImage& frame, float scale) {
  // The lower bound of 1 keeps a row or column for a very long, thin frame. A 1920 x 1080 frame
  // becomes 640 x 360, so rows 360 to 639 of the tensor stay zero.
  const int w = static_cast<int>(std::clamp<std::uint32_t>(truncate_u32(std::floor(frame.width * scale)), 1, detector_side));
  const int h = static_cast<int>(std::clamp<std::uint32_t>(truncate_u32(std::floor(frame.height * scale)), 1, detector_side));
  const RgbImage small = resize_triangle(frame, w, h);
  constexpr std::size_t plane = static_cast<std::size_t>(detector_side) * detector_side;
  std::vector<float> tensor(plane * 3, 0.0f);
  for (int y = 0; y < small.height; ++y)
    for (int x = 0; x < small.width; ++x) {
      const std::uint8_t* px = small.pixels.data() + (static_cast<std::size_t>(y) * small.width + x) * 3;
      // Steps by the full detector side, not by the resized width. With the picture at the origin
      // there is no padding offset, so decoding only has to divide by the scale.
      const std::size_t at = static_cast<std::size_t>(y) * detector_side + x;
      tensor[at] = px[2];              // blue
      tensor[plane + at] = px[1];      // green
      tensor[2 * plane + at] = px[0];  // red
    }
  return tensor;
}

// Box centres and landmarks are offsets in grid cells from the anchor's own cell, and box sizes
// are logarithms. At stride 8, anchor 165 is column 5, row 2; an x offset of 0.5 gives (0.5 + 5) *
// 8 = 44 detector pixels, or 88 frame pixels at scale 0.5.
Result<std::vector<FaceDetection>> decode_detections(const std::vector<StrideOutputs>& outputs, float scale) {
  std::vector<FaceDetection> found;
  for (const auto& o : outputs) {
    const std::size_t anchors = o.cls.size();
    // Must come before the loop, which reads bbox and kps through raw pointers.
    if (o.obj.size() < anchors || o.bbox.size() < anchors * 4 || o.kps.size() < anchors * 10)
      return fail(fmt::format("face detector outputs of stride {} are too short for {} anchors", o.stride, anchors));
    const std::size_t cols = static_cast<std::size_t>(detector_side / o.stride);
    const float S = static_cast<float>(o.stride);
    for (std::size_t i = 0; i < anchors; ++i) {
      const float score = std::sqrt(std::clamp(o.cls[i], 0.0f, 1.0f) * std::clamp(o.obj[i], 0.0f, 1.0f));
      // The score is a geometric mean, so the product of both values has to reach about 0.72. The
      // negated test also drops a NaN score.
      if (!(score >= min_detection_score)) continue;
      const float c = static_cast<float>(i % cols);
      const float r = static_cast<float>(i / cols);
      const float* b = o.bbox.data() + i * 4;
      const float cx = (b[0] + c) * S, cy = (b[1] + r) * S;
      const float w = std::exp(b[2]) * S, h = std::exp(b[3]) * S;
      FaceDetection d;
      d.box = Box{(cx - w / 2) / scale, (cy - h / 2) / scale, w / scale, h / scale};
      const float* k = o.kps.data() + i * 10;
      for (int j = 0; j < 5; ++j) {
        d.landmarks[2 * j] = (k[2 * j] + c) * S / scale;
        d.landmarks[2 * j + 1] = (k[2 * j + 1] + r) * S / scale;
      }
      d.score = score;
      found.push_back(d);
    }
  }
  return found;
}

std::vector<FaceDetection> suppress_overlaps(std::vector<FaceDetection> detections) {
  std::vector<float> scores;
  for (const auto& d : detections) scores.push_back(d.score);
  const auto order = order_by_score(scores);
  // The measure is symmetric, so it does not matter which index is the kept one. Two 10 x 10 boxes
  // shifted by 5 share 50 of 150, which is 0.33 and enough to drop the weaker.
  const auto kept = suppress_greedy(order, [&](std::size_t k, std::size_t i) {
    const Box& a = detections[k].box;
    const Box& b = detections[i].box;
    const float inter = intersection_area(a, b);
    // The small addend keeps two boxes without area from dividing 0 by 0.
    const float overlap = inter / (a.w * a.h + b.w * b.h - inter + 1e-9f);
    return overlap >= max_face_overlap;
  });
  std::vector<FaceDetection> out;
  for (std::size_t i : kept) out.push_back(detections[i]);
  return out;
}

// Fits the least-squares rotation, uniform scale and shift that carry the five landmarks onto the
// template, then walks the output pixels and looks up each one's source in the frame. Going
// backwards from the output leaves no holes, whatever the scale.
std::vector<float> align_face(const RgbImage& frame, const std::array<float, 10>& lm) {
  float mx = 0, my = 0, tx = 0, ty = 0;
  for (int j = 0; j < 5; ++j) {
    mx += lm[2 * j] / 5, my += lm[2 * j + 1] / 5;
    tx += face_template[j][0] / 5, ty += face_template[j][1] / 5;
  }
  // Around the two centroids, V is the spread of the landmarks, while D and C are the summed dot
  // and cross products with the template points.
  float V = 0, D = 0, C = 0;
  for (int j = 0; j < 5; ++j) {
    const float px = lm[2 * j] - mx, py = lm[2 * j + 1] - my;
    const float qx = face_template[j][0] - tx, qy = face_template[j][1] - ty;
    V += px * px + py * py;
    D += px * qx + py * qy;
    C += px * qy - py * qx;
  }
  // a and b are the scale times the cosine and sine of the rotation. An upright face twice the
  // template's size gives a = 0.5 and b = 0. If all landmarks coincide, both are 0.
  const float a = D / std::max(V, 1e-9f);
  const float b = C / std::max(V, 1e-9f);
  const float det = a * a + b * b;
  std::vector<float> out(static_cast<std::size_t>(aligned_side) * aligned_side * 3, 0.0f);
  for (int Y = 0; Y < aligned_side; ++Y)
    for (int X = 0; X < aligned_side; ++X) {
      // Takes the shift off the output pixel; dividing by det below then undoes rotation and
      // scale. With a = 0.5, det is 0.25, so one output pixel spans two frame pixels. When det is
      // 0 the coordinates are NaN, sample refuses them and the result stays black.
      const float u = static_cast<float>(X) - tx + a * mx - b * my;
      const float v = static_cast<float>(Y) - ty + b * mx + a * my;
      float px[3];
      if (sample(frame, (a * u + b * v) / det, (a * v - b * u) / det, px))
        std::copy_n(px, 3, out.data() + (static_cast<std::size_t>(Y) * aligned_side + X) * 3);
    }
  return out;
}

// The side is 1.6 times the longer box side, capped at the shorter image side. In a 200 x 300
// image, a box at (10, 100) of 50 x 60 gives side 96; x would be -13 and is moved to 0, y is 82.
CropRect crop_rect(const Box& box, int image_width, int image_height) {
  const float W = static_cast<float>(image_width), H = static_cast<float>(image_height);
  const float side = std::min(1.6f * std::max(box.w, box.h), std::min(W, H));
  auto origin = [side](float start, float extent, float limit) {
    const float v = start + extent / 2 - side / 2;
    // The inner max keeps the upper bound from going below the lower one, which clamp requires.
    return truncate_u32(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, std::max(limit - side, 0.0f)));
  };
  CropRect r;
  r.x = origin(box.x, box.w, W);
  r.y = origin(box.y, box.h, H);
  const std::uint32_t s = truncate_u32(side);
  // The inner min keeps the unsigned subtraction from wrapping if the origin lies past the edge.
  r.width = std::min(static_cast<std::uint32_t>(image_width) - std::min(r.x, static_cast<std::uint32_t>(image_width)), s);
  r.height = std::min(static_cast<std::uint32_t>(image_height) - std::min(r.y, static_cast<std::uint32_t>(image_height)), s);
  return r;
}

// Width counts up to 200 pixels: a face 100 wide with score 0.9 gets 0.45, and from 200 on the
// quality equals the score. join compares these values to choose a person's cover.
float face_quality(float width, float score) { return std::min(width, 200.0f) * score / 200.0f; }

// Extraction and detection must build the same name for the image to be found. Time is cut to
// whole milliseconds, so 12.3456 s becomes 12345, and two times within one millisecond share a
// file.
fs::path frame_image_path(const fs::path& work_dir, const FrameRow& frame) {
  return work_dir / fmt::format("{}_{}.jpg", path_hash(frame.path), truncate_i64(frame.t * 1000));
}

void take_indexed_frame_images(const fs::path& work_dir, const fs::path& library_frames,
                               const std::vector<FrameRow>& frames) {
  for (const auto& f : frames) {
    const fs::path thumb(f.thumb);
    if (thumb.parent_path() != library_frames) continue;
    const fs::path image = frame_image_path(work_dir, f);
    const fs::path indexed = pass_frame_image(thumb);
    std::error_code ec;
    // An image already in the work folder wins. The error code keeps a failed move from throwing;
    // the frame is then left for the later steps to make.
    if (!thumbnail_present(image) && thumbnail_present(indexed)) fs::rename(indexed, image, ec);
  }
}

void extract_frame_images(const fs::path& work_dir, const std::vector<FrameRow>& frames) {
  // Taken over first, before any clip is read; without a cache folder this step is skipped.
  if (auto cache = cache_dir()) take_indexed_frame_images(work_dir, *cache / "frames", frames);
  std::map<std::string, std::vector<FrameRequest>> by_clip;
  for (const auto& f : frames)
    if (f.kind == "clip") by_clip[f.path].push_back(FrameRequest{f.t, frame_image_path(work_dir, f)});
  // A clip with a single frame that the reader refuses is left to ensure_thumbnail in
  // detect_frame_faces, as are frames of other kinds.
  for (const auto& [path, requests] : by_clip)
    if (!read_clip_frames(path, requests, face_frame_height, media_runs_at_once()) && requests.size() > 1)
      make_thumbnails(path, requests, face_frame_height);
}

// Regroups the interleaved pixels into red, green and blue planes, unlike the detector's
// blue-first order, with the values left unscaled. The input must hold 112 * 112 * 3 floats.
std::optional<std::vector<float>> embed_face(OnnxSession& recogniser, const std::vector<float>& aligned) {
  constexpr std::size_t plane = static_cast<std::size_t>(aligned_side) * aligned_side;
  std::vector<float> planes(plane * 3);
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t c = 0; c < 3; ++c) planes[c * plane + p] = aligned[p * 3 + c];
  auto out = recogniser.run({{"data", Tensor::from<float>({1, 3, aligned_side, aligned_side}, planes)}}, {"fc1"});
  if (!out || out->empty()) return std::nullopt;
  auto values = fetch_output(out->front(), "fc1");
  if (!values) return std::nullopt;
  // Unit length lets the assignment step use a plain dot product as the cosine similarity.
  normalize_l2(*values);
  return std::move(*values);
}

void save_face_crop(const RgbImage& frame, const Box& box, const fs::path& path) {
  const CropRect r = crop_rect(box, frame.width, frame.height);
  // A side below one pixel truncates to 0, which leaves nothing to resize.
  if (r.width > 0 && r.height > 0) save_jpeg(resize_triangle(cut(frame, r), crop_side, crop_side), path, 75);
}

Result<DetectorRun> run_detector(OnnxSession& detector, const RgbImage& img) {
  const float scale = detector_scale(img.width, img.height);
  const std::vector<std::string> names = detector_outputs();
  auto ran = detector.run(
      {{"input", Tensor::from<float>({1, 3, detector_side, detector_side}, detector_tensor(img, scale))}}, names);
  // A failed run travels as text inside a successful result, so the caller can pass over this
  // frame; the TRY at the end is what stops the caller.
  if (!ran) return DetectorRun{{}, ran.error()};
  std::vector<StrideOutputs> outputs;
  for (std::size_t s = 0; s < std::size(strides); ++s) {
    StrideOutputs o;
    o.stride = strides[s];
    std::vector<float>* parts[] = {&o.cls, &o.obj, &o.bbox, &o.kps};
    for (std::size_t k = 0; k < 4; ++k) {
      auto values = fetch_output((*ran)[s * 4 + k], names[s * 4 + k]);
      if (!values) return DetectorRun{{}, values.error()};
      *parts[k] = std::move(*values);
    }
    outputs.push_back(std::move(o));
  }
  return DetectorRun{suppress_overlaps(TRY(decode_detections(outputs, scale))), std::nullopt};
}

Result<std::vector<DetectedFace>> detect_frame_faces(FaceSessions& sessions, const fs::path& work_dir,
                                                     const fs::path& crop_dir, const FrameRow& frame) {
  const std::string h = path_hash(frame.path);
  const std::int64_t ms = truncate_i64(frame.t * 1000);
  const fs::path image_file = frame_image_path(work_dir, frame);
  ensure_thumbnail(frame.path, frame.kind, image_file, frame.t, face_frame_height);
  auto decoded = decode_rgb_image(image_file);
  std::error_code ec;
  // Deleted before the decode result is looked at, so an unreadable image does not stay behind
  // either. Running the same frame again means making its image again.
  fs::remove(image_file, ec);
  // An empty list makes assign_faces write a placeholder row, so the frame still counts as
  // scanned. The size test also keeps detector_scale from dividing by zero.
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) return std::vector<DetectedFace>{};
  const RgbImage& img = *decoded;

  DetectorRun detected = TRY(run_detector(sessions.detector, img));
  if (detected.error) {
    log_warn(faces_log_target, "faces: detect failed on {}: {}", frame.path, *detected.error);
    return std::vector<DetectedFace>{};
  }
  std::vector<DetectedFace> faces;
  int index = 0;
  for (const auto& d : detected.faces) {
    if (!(d.box.w >= min_face_width)) continue;
    // Counted before embedding, so a face that fails leaves a gap: if the second of three fails,
    // the crops end in _0 and _2.
    const int i = index++;
    auto embedding = embed_face(sessions.recogniser, align_face(img, d.landmarks));
    if (!embedding) continue;
    const fs::path crop_file = crop_dir / fmt::format("{}_{}_{}.jpg", h, ms, i);
    // Saved only after the embedding succeeded, so a rejected face leaves no crop file.
    save_face_crop(img, d.box, crop_file);
    faces.push_back(DetectedFace{std::move(*embedding), crop_file.string(), frame, face_quality(d.box.w, d.score),
                                 static_cast<double>(d.score)});
  }
  return faces;
}

}  // namespace tovimar
