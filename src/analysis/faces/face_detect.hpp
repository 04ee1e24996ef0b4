#pragma once
// From one sampled frame to its embedded faces: a full-size frame image, the
// face detector at 640 x 640 (decoding its three strides, suppressing overlaps),
// alignment of each face onto the 112 x 112 five-point template, the 128-value
// embedding of the recogniser, a 128 x 128 JPEG crop and a quality as a cover.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/faces/faces_table.hpp"
#include "embedder/image_prep.hpp"
#include "inference/box_suppression.hpp"
#include "inference/onnx_session.hpp"
#include "library/pass_frames.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

inline constexpr std::string_view faces_model_id = "faces-yunet-sface";
inline constexpr std::string_view detector_file = "yunet.onnx";
inline constexpr std::string_view recogniser_file = "sface.onnx";

inline constexpr int detector_side = 640;
inline constexpr int aligned_side = 112;
inline constexpr int crop_side = 128;
inline constexpr std::uint32_t face_frame_height = pass_frame_height;
inline constexpr float min_detection_score = 0.85f;
inline constexpr float max_face_overlap = 0.3f;
inline constexpr float min_face_width = 48.0f;

// The five template points of the aligned face, in landmark order.
inline constexpr std::array<std::array<float, 2>, 5> face_template = {{
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}}};

// The detector and the recogniser. Used by one thread at a time.
struct FaceSessions {
  OnnxSession detector;
  OnnxSession recogniser;
};

// Builds both sessions with `threads` intra-op threads and checks that they
// take and give the tensors this module uses. Blocking.
Result<std::shared_ptr<FaceSessions>> load_face_sessions(const fs::path& detector, const fs::path& recogniser,
                                                         int threads);

// Intra-op threads of the face sessions: the hardware threads clamped to 2..8 (2 when unknown).
int face_session_threads(unsigned hardware_threads);

// One detected face in frame-image pixels.
struct FaceDetection {
  Box box;
  std::array<float, 10> landmarks{};  // five (x, y) pairs
  float score = 0;
};

// The detector's scale for a frame image: min(640 / W, 640 / H).
float detector_scale(int width, int height);

// The detector's input [1, 3, 640, 640]: the frame resized by `scale` into the
// top-left corner as blue, green, red planes of raw 0..255 values, zeros elsewhere.
std::vector<float> detector_tensor(const RgbImage& frame, float scale);

// The raw outputs of one stride: one cls and obj value, four bbox and ten kps values per anchor.
struct StrideOutputs {
  int stride = 8;
  std::vector<float> cls, obj, bbox, kps;
};

// Detections above the score floor, in stride and anchor order, in frame-image
// pixels; fails when an output is too short for its anchors (a model error).
Result<std::vector<FaceDetection>> decode_detections(const std::vector<StrideOutputs>& strides, float scale);

// Best score first (stable), then drops every detection that overlaps a kept
// one by 0.3 or more (intersection over union, 1e-9 added below).
std::vector<FaceDetection> suppress_overlaps(std::vector<FaceDetection> detections);

// The face's pixels on the 112 x 112 template (row-major RGB floats); pixels
// whose source falls outside the frame stay 0.
std::vector<float> align_face(const RgbImage& frame, const std::array<float, 10>& landmarks);

// The square crop around a box, shifted inside the image.
struct CropRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
CropRect crop_rect(const Box& box, int image_width, int image_height);

// min(width, 200) * score / 200.
float face_quality(float width, float score);

// The detector on one frame image: its faces after suppression, or the text of
// a failed run or unreadable output (the frame then has no faces). Only a model
// error (outputs too short for their anchors) fails.
struct DetectorRun {
  std::vector<FaceDetection> faces;
  std::optional<std::string> error;
};
Result<DetectorRun> run_detector(OnnxSession& detector, const RgbImage& frame);

// The L2-normalised embedding of an aligned face (align_face); nothing when
// the recogniser fails on it.
std::optional<std::vector<float>> embed_face(OnnxSession& recogniser, const std::vector<float>& aligned);

// Saves the face's square crop, 128 x 128, as a JPEG of quality 75; a failed
// save is passed over.
void save_face_crop(const RgbImage& frame, const Box& box, const fs::path& path);

// The full-size frame image of a frame in the work folder:
// "<path hash>_<t in whole milliseconds>.jpg".
fs::path frame_image_path(const fs::path& work_dir, const FrameRow& frame);

// Moves into the work folder the frame images that indexing wrote for this pass
// (library/pass_frames.hpp) beside library frame images in `library_frames`.
void take_indexed_frame_images(const fs::path& work_dir, const fs::path& library_frames,
                               const std::vector<FrameRow>& frames);

// Makes the frame images of a batch ahead of detect_frame_faces: those indexing
// wrote from its own decode are taken over; the other clips' frames are read
// inside the program, or, for a clip the reader does not take on, by one ffmpeg
// run per clip with more than one frame in the batch (the images are the ones a
// run per frame would make). Blocking.
void extract_frame_images(const fs::path& work_dir, const std::vector<FrameRow>& frames);

// The faces of one frame. A frame that cannot be made or decoded, or whose
// detection fails (warning), has none; only a model that lacks what this
// module reads is an error. Blocking.
Result<std::vector<DetectedFace>> detect_frame_faces(FaceSessions& sessions, const fs::path& work_dir,
                                                     const fs::path& crop_dir, const FrameRow& frame);

}  // namespace tovimar
