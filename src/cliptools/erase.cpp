/*
 * Removes a rectangle from a stretch of video by repainting it frame by frame. erase_clip splits
 * the range into PNG files in a work folder, inpaint_frame runs each through the MI-GAN session
 * and writes it back under its own name, and encode_erased_frames joins the files with the
 * source's sound. Each step reads the files the one before left, so their order is fixed, and one
 * mask buffer serves successive frames.
 */
#include "cliptools/erase.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "editing/numbers.hpp"
#include "editing/output_guard.hpp"
#include "embedder/image_prep.hpp"
#include "inference/exit_guard.hpp"
#include "inference/model_files.hpp"
#include "inference/onnx_session.hpp"
#include "inference/runtime_library.hpp"
#include "media/tools.hpp"
#include "util/start_failure.hpp"
#include "util/process.hpp"
#include "util/run_folder.hpp"
#include "util/saturate.hpp"
#include "util/text.hpp"

namespace tovimar {

// Reads the mask object, tagged by its kind, such as
// {"kind":"rect","x":0.1,"y":0.8,"w":0.3,"h":0.1}. The kind is judged before the fields, so a
// wrong kind is reported ahead of a missing coordinate.
template <>
struct JsonReader<MaskRect> {
  static Result<MaskRect> read(const json& v) {
    if (!v.is_object()) return fail(invalid_type(v, "internally tagged enum MaskSpec"));
    auto kind = v.find("kind");
    if (kind == v.end()) return fail(missing_field("kind"));
    if (!kind->is_string() || kind->get<std::string>() != "rect")
      return fail(kind->is_string() ? fmt::format("unknown variant `{}`, expected `rect`", kind->get<std::string>())
                                    : invalid_type(*kind, "variant identifier"));
    RecordReader r(v, "Rect", {"x", "y", "w", "h"});
    MaskRect m;
    m.x = TRY(r.required<double>("x"));
    m.y = TRY(r.required<double>("y"));
    m.w = TRY(r.required<double>("w"));
    m.h = TRY(r.required<double>("h"));
    return m;
  }
};

// Fields are read one after another and the first failure is returned. No ranges are checked here:
// erase_clip raises a duration that is too short, and span_of clamps the rectangle.
Result<EraseRequest> JsonReader<EraseRequest>::read(const json& v) {
  RecordReader r(v, "EraseRequest", {"path", "start", "end", "out", "mask"});
  TRY_STATUS(r.check());
  EraseRequest req;
  req.path = TRY(r.required<std::string>("path"));
  req.start = TRY(r.required<double>("start"));
  req.end = TRY(r.required<double>("end"));
  req.out = TRY(r.required<std::string>("out"));
  req.mask = TRY(r.required<MaskRect>("mask"));
  return req;
}

namespace {

constexpr std::string_view model_missing = "擦除模型（MI-GAN）尚未下载。请在「设置」中下载后再试。";

void emit_erase_progress(const ClipToolServices& ctx, std::size_t done, std::size_t total, std::string_view stage) {
  ctx.emit(erase_progress_event, json{{"done", done}, {"total", total}, {"stage", stage}});
}

double frame_rate(const std::string& path) {
  auto probed = run_process(ProcessCommand{
      "ffprobe", {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate", "-of", "csv=p=0",
                  tool_path(path)}});
  if (!probed) return 30;
  return parse_rate_text(probed->stdout_text);
}

// [floor(from * n), min(n, ceil(to * n))), negative bounds counting as 0.
std::pair<std::uint32_t, std::uint32_t> span_of(double from, double length, std::uint32_t n) {
  // Rounds outward, so a partly covered pixel is included: from 0.1 with length 0.25 on 101 pixels
  // gives [10, 36). A start beyond the edge gives lo above hi, which the loops of erase_mask treat
  // as empty.
  const auto lo = saturating_cast<std::uint32_t>(std::max(0.0, std::floor(from * n)));
  const auto hi = std::min(n, saturating_cast<std::uint32_t>(std::max(0.0, std::ceil((from + length) * n))));
  return {lo, hi};
}

Status check_free_space(const fs::path& folder, const std::string& source, double duration, double fps) {
  auto probe = probe_media(source);
  if (!probe) return {};
  const std::uint64_t needed = extracted_frames_bytes(duration, fps, probe->width, probe->height);
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return {};
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  if (needed > free)
    return fail(fmt::format("磁盘空间不足：拆帧约需 {} MB，可用 {} MB", (needed + (1 << 20) - 1) >> 20, free >> 20));
  return {};
}

Status encode_erased_frames(const std::string& source, const fs::path& work, const std::string& out, double fps,
                            double start, double duration) {
  const bool audio = has_audio_stream(source);
  // Input 0 is the repaired frames, input 1 the source, sought to the same start so that the sound
  // lines up. -t follows the last input and thus limits the output. The picture is mapped from
  // input 0 only.
  ProcessCommand cmd{"ffmpeg",
                     {"-v", "error", "-y", "-framerate", fixed(fps, 5), "-start_number", "0", "-i",
                      (work / "f_%06d.png").string(), "-ss", fixed(start, 3), "-i", tool_path(source), "-t",
                      fixed(duration, 3), "-map", "0:v"}};
  if (audio) cmd.add_args({"-map", "1:a:0?", "-c:a", "aac", "-b:a", "192k", "-shortest"});
  cmd.add_args({"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags",
                "+faststart"});
  cmd.arg(tool_path(out));
  auto ran = run_process(cmd);
  if (!ran) return fail(fmt::format("ffmpeg 启动失败：{}", start_failure_reason(ran.error())));
  std::error_code ec;
  if (!ran->success() || !fs::exists(out, ec)) return fail("回编码失败");
  return {};
}

// Repairs one frame file in place.
Status inpaint_frame(OnnxSession& session, const fs::path& file, const MaskRect& rect,
                     std::vector<std::uint8_t>& mask, std::uint32_t& mask_w, std::uint32_t& mask_h) {
  auto frame = TRY(decode_rgb_image(file));
  const auto w = static_cast<std::uint32_t>(frame.width), h = static_cast<std::uint32_t>(frame.height);
  // The mask is rebuilt only when the frame size changes. rect is not compared, so one set of
  // buffers must serve one rectangle.
  if (mask.empty() || w != mask_w || h != mask_h) {
    mask = erase_mask(rect, w, h);
    mask_w = w;
    mask_h = h;
  }
  const std::size_t area = static_cast<std::size_t>(w) * h;
  // The pixels are interleaved, while the tensor holds one whole colour plane after another. With
  // 4 pixels, green of pixel 2 moves from index 7 to 6.
  std::vector<std::uint8_t> planar(3 * area);
  for (std::size_t k = 0; k < area; ++k)
    for (std::size_t c = 0; c < 3; ++c) planar[c * area + k] = frame.pixels[k * 3 + c];
  const auto H = static_cast<std::int64_t>(h), W = static_cast<std::int64_t>(w);
  Tensor image = Tensor::from<std::uint8_t>({1, 3, H, W}, std::span<const std::uint8_t>(planar));
  Tensor mask_tensor = Tensor::from<std::uint8_t>({1, 1, H, W}, std::span<const std::uint8_t>(mask));
  if (session.inputs().size() < 2)
    return fail(fmt::format("Unexpected MI-GAN input count: {} (expected 2: image + mask)", session.inputs().size()));
  if (session.outputs().empty()) return fail("MI-GAN has no output node");
  std::vector<std::pair<std::string, Tensor>> inputs;
  inputs.emplace_back(session.inputs()[0].name, std::move(image));
  inputs.emplace_back(session.inputs()[1].name, std::move(mask_tensor));
  auto outputs = TRY(session.run(inputs, {session.outputs()[0].name}));
  if (outputs.empty() || outputs[0].type != TensorType::uint8) return fail("MI-GAN output is not an 8-bit tensor");
  // A negative dimension counts as 0, so the product becomes 0 and fails the size check. Both size
  // checks must precede the copy, which indexes repaired up to 3 · area.
  std::size_t count = 1;
  for (auto d : outputs[0].shape) count *= d < 0 ? 0 : static_cast<std::size_t>(d);
  if (count != 3 * area) return fail(fmt::format("MI-GAN 输出尺寸异常：得到 {} 期望 {}", count, 3 * area));
  const auto repaired = outputs[0].values<std::uint8_t>();
  if (repaired.size() != 3 * area) return fail("修复帧编码失败");
  for (std::size_t k = 0; k < area; ++k)
    for (std::size_t c = 0; c < 3; ++c) frame.pixels[k * 3 + c] = repaired[c * area + k];
  return write_png_image(file, frame);
}

}  // namespace

std::vector<std::uint8_t> erase_mask(const MaskRect& rect, std::uint32_t width, std::uint32_t height) {
  // 0 marks the pixels to repaint, 255 those to keep. A rectangle of x 0.5, y 0, w 0.5, h 1 on a 4
  // by 2 frame makes each row 255, 255, 0, 0.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height, 255);
  const auto [r0, r1] = span_of(rect.y, rect.h, height);
  const auto [c0, c1] = span_of(rect.x, rect.w, width);
  for (std::uint32_t r = r0; r < r1; ++r)
    for (std::uint32_t c = c0; c < c1; ++c) mask[static_cast<std::size_t>(r) * width + c] = 0;
  return mask;
}

double parse_rate_text(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  // 30000/1001 gives 29.97 and 25/1 gives 25. A zero on either side, as in 0/0, falls back to 30
  // rather than dividing.
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto num = parse_decimal(text.substr(0, slash)), den = parse_decimal(text.substr(slash + 1));
    if (num && den && *num > 0 && *den > 0) return *num / *den;
    return 30;
  }
  auto whole = parse_decimal(text);
  return whole && *whole > 0 ? *whole : 30;
}

std::uint64_t extracted_frames_bytes(double duration, double fps, std::uint32_t width, std::uint32_t height) {
  // Counts uncompressed RGB plus 4,096 bytes a frame, and one frame extra. Two seconds of 1920 x
  // 1080 at 30 fps are 61 frames of 6,224,896 bytes, 379,718,656 in all.
  const auto steps = saturating_cast<std::uint64_t>(std::ceil(duration * fps));
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(width) * height * 3 + 4096;
  // Also keeps steps + 1 from wrapping when the step count was saturated.
  if (steps >= UINT64_MAX / frame_bytes) return UINT64_MAX;
  return (steps + 1) * frame_bytes;
}

Result<std::string> erase_clip(const ClipToolServices& ctx, const EraseRequest& req) {
  std::error_code ec;
  if (!fs::is_regular_file(req.path, ec)) return fail("源文件不存在");
  // The source is read again for its sound while the output is being written, and -y overwrites
  // without asking, so the two must differ.
  if (same_file(req.out, req.path)) return fail("输出文件不能是源文件本身");

  auto model = model_file(erase_model_id, "migan.onnx");
  if (!model) return fail(std::string(model_missing));
  locate_onnx_runtime();
  auto session = open_session_file(*model);
  if (!session) return fail(fmt::format("加载 MI-GAN 失败：{}", session.error()));
  install_exit_guard();

  if (!ctx.cache_dir) return fail(ctx.cache_dir.error());
  emit_erase_progress(ctx, 0, 1, "extract");
  const double fps = frame_rate(req.path);
  // std::max(NaN, 0.1) would return the NaN, hence the separate test. An end at or before the
  // start still asks for 0.1 s.
  const double duration = std::isnan(req.end - req.start) ? 0.1 : std::max(req.end - req.start, 0.1);
  auto work = TRY(RunFolder::create(*ctx.cache_dir / "erase"));
  TRY_STATUS(check_free_space(work.path(), req.path, duration, fps));

  // -vsync 0 passes the decoded frames on without repeating or dropping some to fit a rate. The
  // name pattern and the numbering from 0 must match what encode_erased_frames reads.
  auto extracted = run_process(ProcessCommand{
      "ffmpeg",
      {"-v", "error", "-y", "-ss", fixed(req.start, 3), "-i", tool_path(req.path), "-t", fixed(duration, 3), "-vsync",
       "0", "-start_number", "0", (work.path() / "f_%06d.png").string()}});
  if (!extracted)
    return fail(fmt::format("ffmpeg 启动失败（确认已安装 ffmpeg）：{}", start_failure_reason(extracted.error())));
  if (!extracted->success()) return fail("拆帧失败");

  std::vector<fs::path> frames;
  for (const auto& entry : fs::directory_iterator(work.path(), ec))
    if (entry.path().extension() == ".png") frames.push_back(entry.path());
  if (ec) return fail(ec.message());
  if (frames.empty()) return fail("未取到任何帧（区间无画面？）");
  // Directory order is unspecified; with zero padding to six digits, name order is frame order.
  std::sort(frames.begin(), frames.end());

  const std::size_t n = frames.size();
  emit_erase_progress(ctx, 0, n, "inpaint");
  std::vector<std::uint8_t> mask;
  std::uint32_t mask_w = 0, mask_h = 0;
  for (std::size_t i = 0; i < n; ++i) {
    TRY_STATUS(inpaint_frame(*session, frames[i], req.mask, mask, mask_w, mask_h));
    // Every fourth frame and the last one report: 10 frames send 1, 5, 9 and 10.
    if (i % 4 == 0 || i + 1 == n) emit_erase_progress(ctx, i + 1, n, "inpaint");
  }
  emit_erase_progress(ctx, n, n, "encode");
  TRY_STATUS(encode_erased_frames(req.path, work.path(), req.out, fps, req.start, duration));
  { RunFolder finished = std::move(work); }
  // The RunFolder was moved into a scope that has ended, so it is destroyed before the last event
  // goes out; work must not be used from here on.
  emit_erase_progress(ctx, n, n, "done");
  return req.out;
}

}  // namespace tovimar
