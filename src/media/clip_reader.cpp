#include "media/clip_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "log/log.hpp"
#include "media/frame_times.hpp"
#include "util/media_runs.hpp"
#include "util/parallel.hpp"

namespace tovimar {

namespace {

constexpr std::string_view clip_reader_log_target = "tovimar_lib::media::clip_reader";

// The scaler flags the command line gives every scale filter it builds.
constexpr const char* sws_options = "flags=bicubic";

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct GraphFree {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

FramePtr new_frame() { return FramePtr(av_frame_alloc()); }

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// The file opened by its demuxer, which reads nothing but the file itself; nothing when it cannot be.
FormatPtr open_file(const fs::path& path) {
  AVFormatContext* raw = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = tool_path(path);
  const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  return FormatPtr(opened < 0 ? nullptr : raw);
}

// One open clip and the decoder of its video stream.
class Reader {
 public:
  // False when the reader does not take the file on.
  bool open(const fs::path& path, int threads) {
    format_ = open_file(path);
    if (!format_) return false;
    AVFormatContext* raw = format_.get();
    if (avformat_find_stream_info(raw, nullptr) < 0) return false;
    // Timestamps that may jump (transport streams) are mended by the command line's own rules.
    if (raw->iformat->flags & AVFMT_TS_DISCONT) return false;
    int videos = 0;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        ++videos;
        index_ = static_cast<int>(i);
      } else {
        raw->streams[i]->discard = AVDISCARD_ALL;
      }
    }
    if (videos != 1) return false;
    stream_ = raw->streams[index_];
    if (stream_->disposition & AV_DISPOSITION_ATTACHED_PIC) return false;
    // A picture to turn or flip: the command line applies it with filters of its own.
    std::size_t matrix_size = 0;
    if (const auto* matrix = av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, &matrix_size)) {
      std::int32_t identity[9];
      av_display_rotation_set(identity, 0);
      if (matrix_size < sizeof identity || std::memcmp(matrix, identity, sizeof identity) != 0) return false;
    }
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (!codec) return false;
    decoder_.reset(avcodec_alloc_context3(codec));
    if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream_->codecpar) < 0) return false;
    decoder_->pkt_timebase = stream_->time_base;
    decoder_->thread_count = threads;
    if (avcodec_open2(decoder_.get(), codec, nullptr) < 0) return false;
    packet_.reset(av_packet_alloc());
    return packet_ != nullptr;
  }

  AVFormatContext* format() const { return format_.get(); }
  AVStream* stream() const { return stream_; }
  AVRational time_base() const { return stream_->time_base; }
  // The file's start time (AV_TIME_BASE units), 0 when it has none.
  std::int64_t start_time() const {
    return format_->start_time == AV_NOPTS_VALUE ? 0 : format_->start_time;
  }

  // The next decoded frame, its pts set to its best-effort timestamp; false at the end.
  bool next(AVFrame* frame) {
    for (;;) {
      const int received = avcodec_receive_frame(decoder_.get(), frame);
      if (received == 0) {
        frame->pts = frame->best_effort_timestamp;
        return true;
      }
      if (received != AVERROR(EAGAIN) || drained_) return false;
      for (;;) {
        if (av_read_frame(format_.get(), packet_.get()) < 0) {
          avcodec_send_packet(decoder_.get(), nullptr);
          drained_ = true;
          break;
        }
        if (packet_->stream_index != index_) {
          av_packet_unref(packet_.get());
          continue;
        }
        if (skip_before_ != AV_NOPTS_VALUE)
          decoder_->skip_frame = packet_->pts != AV_NOPTS_VALUE && packet_->pts < skip_before_ ? AVDISCARD_NONREF
                                                                                               : AVDISCARD_DEFAULT;
        // A packet the decoder refuses is passed over, as the command line does.
        avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
        break;
      }
    }
  }

  // Seeks as the command line's input seek does: to the keyframe at or before
  // `timestamp` (AV_TIME_BASE units), a little earlier for streams whose frames
  // are reordered.
  bool seek(std::int64_t timestamp) {
    if (avformat_seek_file(format_.get(), -1, INT64_MIN, timestamp, timestamp, 0) < 0) return false;
    avcodec_flush_buffers(decoder_.get());
    drained_ = false;
    return true;
  }
  // From now on, a picture that no other picture refers to and whose packet's
  // timestamp (stream time base) is before `pts` is not decoded: it is never a
  // frame asked for, and the pictures after it decode the same without it.
  // Only for a reader opened with one thread, whose packets reach the decoder one by one.
  void skip_unreferenced_before(std::int64_t pts) { skip_before_ = pts; }

  std::int64_t seek_target(std::int64_t timestamp) const {
    if (format_->iformat->flags & AVFMT_SEEK_TO_PTS) return timestamp;
    for (unsigned i = 0; i < format_->nb_streams; ++i)
      if (format_->streams[i]->codecpar->video_delay) return timestamp - 3 * AV_TIME_BASE / 23;
    return timestamp;
  }
  // The index entry a seek to `timestamp` lands on, or -1 when the file has no index.
  int keyframe_before(std::int64_t timestamp) const {
    return av_index_search_timestamp(stream_, av_rescale_q(timestamp, AV_TIME_BASE_Q, stream_->time_base),
                                     AVSEEK_FLAG_BACKWARD);
  }

 private:
  FormatPtr format_;
  std::unique_ptr<AVCodecContext, CodecFree> decoder_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  bool drained_ = false;
  std::int64_t skip_before_ = AV_NOPTS_VALUE;
};

// A filter graph from a buffer source shaped like `like` through `filters` to a sink.
class Graph {
 public:
  bool build(const AVFrame& like, AVRational time_base, const std::string& filters) {
    graph_.reset(avfilter_graph_alloc());
    if (!graph_) return false;
    graph_->scale_sws_opts = av_strdup(sws_options);
    // The filters run on the calling thread: the caller decides how many run at once.
    graph_->nb_threads = 1;
    const AVRational sar = like.sample_aspect_ratio.den ? like.sample_aspect_ratio : AVRational{0, 1};
    const std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}", like.width,
                                         like.height, like.format, time_base.num, time_base.den, sar.num, sar.den);
    if (avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr,
                                     graph_.get()) < 0)
      return false;
    if (avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                     graph_.get()) < 0)
      return false;
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
      avfilter_inout_free(&outputs);
      avfilter_inout_free(&inputs);
      return false;
    }
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    const int parsed = avfilter_graph_parse_ptr(graph_.get(), filters.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    return parsed >= 0 && avfilter_graph_config(graph_.get(), nullptr) >= 0;
  }

  bool push(AVFrame* frame) { return av_buffersrc_add_frame_flags(source_, frame, AV_BUFFERSRC_FLAG_KEEP_REF) >= 0; }
  bool finish() { return av_buffersrc_add_frame_flags(source_, nullptr, 0) >= 0; }
  // The next frame out of the graph, if one is ready.
  bool pull(AVFrame* frame) { return av_buffersink_get_frame(sink_, frame) >= 0; }

  AVFilterContext* sink() const { return sink_; }
  // The pixel format on the input of the first filter named `name`.
  std::optional<int> input_format_of(std::string_view name) const {
    for (unsigned i = 0; i < graph_->nb_filters; ++i) {
      const AVFilterContext* f = graph_->filters[i];
      if (f->filter->name == name && f->nb_inputs > 0 && f->inputs[0]) return f->inputs[0]->format;
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<AVFilterGraph, GraphFree> graph_;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
};

bool same_shape(const AVFrame& a, const AVFrame& b) {
  return a.width == b.width && a.height == b.height && a.format == b.format;
}

// The scene detector's filters, as the whole-file scene run applies them.
std::string scene_scale_filter() { return "scale=-2:120"; }
std::string scene_select_filter() { return fmt::format("select='gt(scene,{})'", scene_threshold); }

// The scene pass: the decoded frames are scaled to the detector's small copies
// on a few threads, and the copies go through the detector in their order.
class ScenePass {
 public:
  ScenePass(AVRational time_base, unsigned scalers) : time_base_(time_base) {
    for (unsigned i = 0; i < scalers; ++i) workers_.emplace_back([this] { scale_frames(); });
  }
  ScenePass(const ScenePass&) = delete;
  ScenePass& operator=(const ScenePass&) = delete;
  ~ScenePass() { close(); }

  // Sets the detector up from the first frame; false when it cannot be.
  bool start(const AVFrame& first) {
    // The detector's input format is the one the scene run's own chain settles on.
    Graph reference;
    if (!reference.build(first, time_base_, scene_scale_filter() + "," + scene_select_filter())) return false;
    const auto format = reference.input_format_of("select");
    const auto* desc = format ? av_pix_fmt_desc_get(static_cast<AVPixelFormat>(*format)) : nullptr;
    if (!desc) return false;
    scale_filters_ = fmt::format("{},format={}", scene_scale_filter(), desc->name);
    first_ = new_frame();
    if (!first_ || av_frame_ref(first_.get(), &first) < 0) return false;
    return true;
  }

  // Hands a decoded frame over (in order); false once the pass has failed.
  bool add(FramePtr frame) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || todo_.size() + done_.size() < 2 * workers_.size() + 2; });
    if (failed_) return false;
    todo_.emplace_back(added_++, std::move(frame));
    changed_.notify_all();
    return true;
  }

  // How many frames the detector has taken so far, and its log up to them.
  std::pair<std::size_t, std::string> progress() {
    std::lock_guard lock(mutex_);
    return {next_, log_};
  }

  // The cuts once every frame is in; nothing when the pass failed.
  std::optional<std::vector<double>> cuts() {
    close();
    std::lock_guard lock(mutex_);
    if (failed_ || next_ != added_) return std::nullopt;
    if (select_ && select_->finish()) drain_selected();
    return scene_cuts_from_log(log_);
  }

 private:
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    workers_.clear();
  }

  void scale_frames() {
    Graph graph;
    bool built = false;
    auto scaled = new_frame();
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return failed_ || closed_ || !todo_.empty(); });
      if (failed_ || todo_.empty()) return;
      auto [seq, frame] = std::move(todo_.front());
      todo_.pop_front();
      lock.unlock();
      bool ok = true;
      if (!built) ok = built = graph.build(*first_, time_base_, scale_filters_);
      ok = ok && graph.push(frame.get()) && graph.pull(scaled.get());
      frame.reset();
      lock.lock();
      if (!ok) {
        fail();
        return;
      }
      done_.emplace(seq, std::move(scaled));
      scaled = new_frame();
      // The detector takes the copies in order, one thread at a time.
      while (!failed_ && !done_.empty() && done_.begin()->first == next_) {
        auto copy = std::move(done_.begin()->second);
        done_.erase(done_.begin());
        ++next_;
        if (!select_) {
          select_.emplace();
          if (!select_->build(*copy, time_base_, scene_select_filter())) {
            fail();
            return;
          }
        }
        if (!select_->push(copy.get())) {
          fail();
          return;
        }
        drain_selected();
      }
      changed_.notify_all();
    }
  }

  // Notes the frames the detector let through, as its log line would show them.
  void drain_selected() {
    auto out = new_frame();
    while (select_->pull(out.get())) {
      if (out->pts != AV_NOPTS_VALUE) {
        char line[64];
        std::snprintf(line, sizeof line, "pts_time:%.6g\n", av_q2d(time_base_) * static_cast<double>(out->pts));
        log_ += line;
      }
      av_frame_unref(out.get());
    }
  }

  void fail() {
    failed_ = true;
    changed_.notify_all();
  }

  const AVRational time_base_;
  FramePtr first_;
  std::string scale_filters_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::size_t, FramePtr>> todo_;
  std::map<std::size_t, FramePtr> done_;
  std::size_t added_ = 0, next_ = 0;
  std::optional<Graph> select_;
  std::string log_;
  bool failed_ = false, closed_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the state above goes
};

// Writes `data` to `output` through a temporary sibling, so no reader sees half a file.
bool write_image(const fs::path& output, const AVPacket& packet) {
  const fs::path tmp = output.parent_path() / fmt::format(".{}.reader-{}{}", output.stem().string(),
                                                          static_cast<const void*>(&packet),
                                                          output.extension().string());
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(packet.data, 1, static_cast<std::size_t>(packet.size), f) ==
                       static_cast<std::size_t>(packet.size);
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (written && closed && thumbnail_present(tmp)) {
    fs::rename(tmp, output, ec);
    if (!ec) return true;
  }
  fs::remove(tmp, ec);
  return false;
}

// The frame images of one stretch of a clip: scaled and encoded as the
// thumbnail run's output does it (`scale=-1:<height>`, the JPEG encoder's
// full-range formats, quality 4).
class FrameWriter {
 public:
  explicit FrameWriter(std::uint32_t height) : height_(height) {}

  bool write(AVFrame* frame, AVRational time_base, const fs::path& output) {
    if (!graph_) {
      graph_.emplace();
      if (!graph_->build(*frame, time_base, fmt::format("scale=-1:{},format=yuvj420p|yuvj422p|yuvj444p", height_)))
        return false;
    }
    auto scaled = new_frame();
    if (!graph_->push(frame) || !graph_->pull(scaled.get())) return false;
    if (!encoder_ && !open_encoder(*scaled)) return false;
    scaled->quality = encoder_->global_quality;
    // The encoder wants rising timestamps; one frame may serve two times.
    scaled->pts = encoded_++;
    scaled->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(encoder_.get(), scaled.get()) < 0) return false;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet || avcodec_receive_packet(encoder_.get(), packet.get()) < 0) return false;
    return write_image(output, *packet);
  }

 private:
  bool open_encoder(const AVFrame& first) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) return false;
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return false;
    AVCodecContext& e = *encoder_;
    e.width = av_buffersink_get_w(graph_->sink());
    e.height = av_buffersink_get_h(graph_->sink());
    e.pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(graph_->sink()));
    e.sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(graph_->sink());
    e.time_base = av_buffersink_get_time_base(graph_->sink());
    e.color_range = first.color_range;
    e.color_primaries = first.color_primaries;
    e.color_trc = first.color_trc;
    e.colorspace = first.colorspace;
    e.chroma_sample_location = first.chroma_location;
    e.flags |= AV_CODEC_FLAG_QSCALE;
    e.global_quality = FF_QP2LAMBDA * 4;
    // The command line encodes each picture whole on one thread (its frame
    // threads are single-threaded copies of the encoder), so the bytes are the same.
    e.thread_count = 1;
    return avcodec_open2(encoder_.get(), codec, nullptr) >= 0;
  }

  const std::uint32_t height_;
  std::optional<Graph> graph_;
  std::unique_ptr<AVCodecContext, CodecFree> encoder_;
  std::int64_t encoded_ = 0;
};

// The time as the thumbnail run is given it ("-ss" with two decimals), in AV_TIME_BASE units.
std::int64_t seek_time(double t) {
  const std::string text = fmt::format("{:.2f}", t);
  std::int64_t v = 0;
  if (av_parse_time(&v, text.c_str(), 1) < 0) return static_cast<std::int64_t>(t * AV_TIME_BASE);
  return v;
}

// Where the thumbnail run's seek for `time` starts reading: the index entry of
// the keyframe it lands on (-1 when the file has no index), and the first
// timestamp it keeps (the seek's timestamp offset and trim keep the frames at
// or after the time given with two decimals).
struct SeekPlan {
  std::int64_t target = 0;     // AV_TIME_BASE units
  std::int64_t first_pts = 0;  // stream time base
  int entry = -1;
};
SeekPlan plan_seek(const Reader& reader, double time) {
  const std::int64_t timestamp = seek_time(time) + reader.start_time();
  SeekPlan plan;
  plan.target = reader.seek_target(timestamp);
  plan.first_pts = av_rescale_q(timestamp, AV_TIME_BASE_Q, reader.time_base());
  plan.entry = reader.keyframe_before(plan.target);
  return plan;
}

// The writers of one stretch, one per height.
class FrameWriters {
 public:
  // Writes the images of `frame` that are not present yet.
  void write(AVFrame* frame, AVRational time_base, const std::vector<FrameImage>& images, const fs::path& input,
             double time) {
    for (const auto& image : images) {
      if (thumbnail_present(image.output)) continue;
      auto it = writers_.find(image.height);
      if (it == writers_.end()) it = writers_.try_emplace(image.height, image.height).first;
      if (!it->second.write(frame, time_base, image.output))
        log_warn(clip_reader_log_target, "frame at {:.2f}s of {} not written", time, input.string());
    }
  }

 private:
  std::map<std::uint32_t, FrameWriter> writers_;
};

bool all_present(const FrameImages& frame) {
  return std::all_of(frame.images.begin(), frame.images.end(),
                     [](const FrameImage& image) { return thumbnail_present(image.output); });
}

// Writes `frames` (in time order) with an open reader of the clip.
void write_stretch(Reader& reader, const fs::path& input, const std::vector<FrameImages>& frames) {
  const AVRational tb = reader.time_base();
  FrameWriters writers;
  auto frame = new_frame();
  bool have_frame = false;  // `frame` holds the last frame decoded
  bool positioned = false;  // the decoder reads on from where a seek put it
  int landed = -1;          // the index entry of that seek
  for (const auto& request : frames) {
    const SeekPlan seek = plan_seek(reader, request.time);
    const bool reuse = have_frame && frame->pts != AV_NOPTS_VALUE && frame->pts >= seek.first_pts;
    if (!reuse) {
      // Reading on from an earlier seek decodes what a fresh seek to the same keyframe would.
      if (!positioned || seek.entry < 0 || seek.entry != landed) {
        if (!reader.seek(seek.target)) return;
        positioned = true;
        landed = seek.entry;
      }
      reader.skip_unreferenced_before(seek.first_pts);
      have_frame = false;
      while (reader.next(frame.get())) {
        if (frame->pts != AV_NOPTS_VALUE && frame->pts >= seek.first_pts) {
          have_frame = true;
          break;
        }
        av_frame_unref(frame.get());
      }
      if (!have_frame) {
        positioned = false;  // the decoder is drained
        continue;
      }
    }
    writers.write(frame.get(), tb, request.images, input, request.time);
  }
}

// The frames one decode of a clip keeps while it reads it: for each time the
// cuts known so far would give (if no further cut came), the first frame at or
// after it. A time's frame is the one its seek keeps: the first frame whose
// timestamp is at or after the time, so a frame serves the times after the
// frame before it, up to its own timestamp. Timestamps that do not rise keep nothing.
class FrameKeeper {
 public:
  FrameKeeper(const Reader& reader, double duration) : reader_(reader), duration_(duration) { want({}); }

  // The times the cuts known so far give; kept frames that none of them picks are let go.
  void want(const std::vector<double>& cuts) {
    wanted_.clear();
    for (double t : times_from_cuts(cuts, duration_)) wanted_.push_back(plan_seek(reader_, t).first_pts);
    std::erase_if(kept_, [&](const Kept& k) { return !picked(k.after, k.pts); });
  }

  // The next decoded frame, in order (its own timestamp, stream time base).
  void offer(const AVFrame& frame) {
    if (!rising_ || frame.pts == AV_NOPTS_VALUE) return;
    if (last_ && frame.pts <= *last_) {
      rising_ = false;
      kept_.clear();
      return;
    }
    const std::int64_t after = last_.value_or(INT64_MIN);
    last_ = frame.pts;
    if (!picked(after, frame.pts)) return;
    auto ref = new_frame();
    if (ref && av_frame_ref(ref.get(), &frame) >= 0) kept_.push_back(Kept{after, frame.pts, std::move(ref)});
  }

  // The kept frame a seek to `time` would keep, if there is one.
  AVFrame* frame_for(double time) const {
    const std::int64_t first = plan_seek(reader_, time).first_pts;
    for (const auto& k : kept_)
      if (k.after < first && first <= k.pts) return k.frame.get();
    return nullptr;
  }

 private:
  struct Kept {
    std::int64_t after = 0, pts = 0;
    FramePtr frame;
  };

  bool picked(std::int64_t after, std::int64_t pts) const {
    return std::any_of(wanted_.begin(), wanted_.end(), [&](std::int64_t first) { return after < first && first <= pts; });
  }

  const Reader& reader_;
  const double duration_;
  std::vector<std::int64_t> wanted_;
  std::vector<Kept> kept_;
  std::optional<std::int64_t> last_;
  bool rising_ = true;
};

// The whole clip through the scene pass, frame after frame: `seen(frame, pass)`
// is given each decoded frame (with its own timestamp) once the pass has it.
// The cuts; nothing when the pass failed or the picture changes size or format midway.
template <class Seen>
std::optional<std::vector<double>> scene_decode(Reader& reader, const fs::path& path, unsigned threads, Seen seen) {
  // The scene run's timestamps start where the file starts.
  const std::int64_t shift = -av_rescale_q(reader.start_time(), AV_TIME_BASE_Q, reader.time_base());
  ScenePass pass(reader.time_base(), std::clamp(threads, 1u, 4u));
  FramePtr first;
  for (;;) {
    auto frame = new_frame();
    auto own = new_frame();
    if (!frame || !own) return std::nullopt;
    if (!reader.next(frame.get())) break;
    if (av_frame_ref(own.get(), frame.get()) < 0) return std::nullopt;
    if (frame->pts != AV_NOPTS_VALUE) frame->pts += shift;
    if (!first) {
      first = new_frame();
      if (!first || av_frame_ref(first.get(), frame.get()) < 0 || !pass.start(*first)) return std::nullopt;
    } else if (!same_shape(*first, *frame)) {
      log_debug(clip_reader_log_target, "{}: the picture changes size or format midway", path.string());
      return std::nullopt;
    }
    if (!pass.add(std::move(frame))) return std::nullopt;
    seen(std::move(own), pass);
  }
  if (!first) return std::vector<double>{};
  return pass.cuts();
}

}  // namespace

std::optional<std::optional<double>> read_clip_duration(const fs::path& path) {
  const FormatPtr format = open_file(path);
  if (!format) return std::nullopt;
  AVFormatContext* raw = format.get();
  // ffprobe reads transport streams with options of its own.
  if (raw->iformat->flags & AVFMT_TS_DISCONT) return std::nullopt;
  if (avformat_find_stream_info(raw, nullptr) < 0) return std::nullopt;
  bool video = false;
  for (unsigned i = 0; i < raw->nb_streams; ++i) video = video || raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  if (!video) return std::optional<double>();
  if (is_still_format(raw->iformat->name) || raw->duration == AV_NOPTS_VALUE) return std::optional<double>();
  // ffprobe prints the format's duration with six decimals.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(raw->duration) * av_q2d(AV_TIME_BASE_Q));
  double seconds = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, seconds);
  if (ec != std::errc() || at != end || !std::isfinite(seconds) || !(seconds > 0)) return std::optional<double>();
  return std::optional<double>(seconds);
}

std::optional<std::vector<double>> read_scene_cuts(const fs::path& path, unsigned threads) {
  // The decode stands in for the scene detector's ffmpeg run.
  MediaRunSlot slot;
  Reader reader;
  if (!reader.open(path, static_cast<int>(std::max(1u, threads)))) return std::nullopt;
  return scene_decode(reader, path, threads, [](FramePtr, ScenePass&) {});
}

bool read_clip_frames(const fs::path& input, const std::vector<FrameRequest>& frames, std::uint32_t height,
                      unsigned threads) {
  std::vector<FrameImages> wanted;
  for (const auto& f : frames) wanted.push_back(FrameImages{f.time, {FrameImage{height, f.output}}});
  return read_clip_frames(input, wanted, threads);
}

bool read_clip_frames(const fs::path& input, const std::vector<FrameImages>& frames, unsigned threads) {
  std::vector<FrameImages> missing;
  for (const auto& f : frames)
    if (!all_present(f)) missing.push_back(f);
  if (missing.empty()) return true;
  std::stable_sort(missing.begin(), missing.end(),
                   [](const FrameImages& a, const FrameImages& b) { return a.time < b.time; });
  auto first = std::make_unique<Reader>();
  if (!first->open(input, 1)) return false;
  // The times go to at most `threads` readers in stretches of about equal size;
  // times whose seeks land on one keyframe stay with one reader, which decodes
  // from that keyframe once.
  std::vector<std::vector<FrameImages>> parts(1);
  const std::size_t share = (missing.size() + std::max(1u, threads) - 1) / std::max(1u, threads);
  int last_entry = -1;
  for (const auto& request : missing) {
    const int entry = plan_seek(*first, request.time).entry;
    if (parts.back().size() >= share && (entry < 0 || entry != last_entry)) parts.emplace_back();
    parts.back().push_back(request);
    last_entry = entry;
  }
  for_each_parallel(parts.size(), threads, [&](std::size_t p) {
    // Each stretch's decode stands in for an ffmpeg run of its frames.
    MediaRunSlot slot;
    auto reader = p == 0 ? std::move(first) : std::make_unique<Reader>();
    if (p == 0 || reader->open(input, 1)) write_stretch(*reader, input, parts[p]);
  });
  return true;
}

std::optional<std::vector<double>> read_clip_times_and_frames(const fs::path& path, double duration,
                                                              const FrameImagesFor& images, unsigned threads) {
  std::vector<double> times;
  std::vector<FrameImages> unread;  // the times whose frames the decode did not keep
  {
    // The decode stands in for the scene detector's ffmpeg run.
    MediaRunSlot slot;
    Reader reader;
    if (!reader.open(path, static_cast<int>(std::max(1u, threads)))) return std::nullopt;
    FrameKeeper keeper(reader, duration);
    // Frames wait here until the detector has taken them, so the cuts before them are known.
    std::deque<FramePtr> waiting;
    std::size_t offered = 0;
    std::size_t known_log = 0;
    auto cuts = scene_decode(reader, path, threads, [&](FramePtr frame, ScenePass& pass) {
      waiting.push_back(std::move(frame));
      auto [scored, log] = pass.progress();
      if (log.size() != known_log) {
        known_log = log.size();
        keeper.want(scene_cuts_from_log(log));
      }
      for (; offered < scored && !waiting.empty(); ++offered) {
        keeper.offer(*waiting.front());
        waiting.pop_front();
      }
    });
    if (!cuts) return std::nullopt;
    // The frames still waiting meet the final cuts.
    keeper.want(*cuts);
    for (; !waiting.empty(); waiting.pop_front()) keeper.offer(*waiting.front());
    times = times_from_cuts(*cuts, duration);
    std::vector<FrameImages> wanted;
    for (std::size_t i = 0; i < times.size(); ++i) wanted.push_back(FrameImages{times[i], images(i, times[i])});
    std::vector<AVFrame*> kept(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (all_present(wanted[i])) continue;
      kept[i] = keeper.frame_for(times[i]);
      if (!kept[i]) unread.push_back(wanted[i]);
    }
    for_each_parallel(wanted.size(), std::max(1u, threads), [&](std::size_t i) {
      if (!kept[i]) return;
      FrameWriters writers;
      writers.write(kept[i], reader.time_base(), wanted[i].images, path, times[i]);
    });
    log_debug(clip_reader_log_target, "{}: {} frames, {} of them read again by a seek", path.string(), times.size(),
              unread.size());
  }
  if (!unread.empty()) read_clip_frames(path, unread, threads);
  return times;
}

}  // namespace tovimar
