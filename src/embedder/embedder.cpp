/*
 * Runs a two-tower model that maps texts and images to vectors of the length given by config.json.
 * Text is cleaned, tokenized and padded to a fixed length before its run; images are resized and
 * normalized into planar floats, then run singly or in batches. Both paths go through
 * float_output, which takes the lock of the session it uses, and both compare the result with
 * embed_dim before the optional scaling to unit length. For several images embed_image splits the
 * work over the main session and its lanes, and joins the shares in input order.
 */
#include "embedder/embedder.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "embedder/image_prep.hpp"
#include "embedder/unicode_text.hpp"
#include "util/cpu_budget.hpp"
#include "util/parallel.hpp"

namespace tovimar {

namespace {

constexpr std::string_view embedder_log_target = "tovimar_lib::embedder";

template <class T>
Result<std::array<float, 3>> three_floats(const json& v) {
  // Read as a list of free length first, so that a wrong count gives an error naming that count.
  auto values = TRY(read_json<std::vector<float>>(v));
  if (values.size() != 3) return fail(fmt::format("invalid length {}, expected an array of length 3", values.size()));
  return std::array<float, 3>{values[0], values[1], values[2]};
}

// The single output of `name`, checked against the model's vector length.
Result<std::vector<float>> float_output(OnnxSession& session, std::mutex& lock,
                                        const std::vector<std::pair<std::string, Tensor>>& inputs,
                                        const std::string& name) {
  std::vector<Tensor> outputs;
  {
    std::lock_guard l(lock);
    outputs = TRY(session.run(inputs, {name}));
  }
  if (outputs.empty() || outputs[0].type != TensorType::float32)
    return fail(fmt::format("output `{}` is not a tensor of 32-bit floats", name));
  // The number of values is left to the callers to compare with embed_dim, since one run may hold
  // the vectors of several images.
  auto values = outputs[0].values<float>();
  return std::vector<float>(values.begin(), values.end());
}

// Compares just what the model declares: an output whose last axis is not a positive number, or a
// name that is not listed, passes here and is caught by the length checks after a run. A declared
// shape of [1, 512] with embed_dim 768 fails.
Status check_width(const OnnxSession& session, std::string_view output, std::uint64_t dim) {
  for (const auto& o : session.outputs())
    if (o.name == output && !o.shape.empty() && o.shape.back() > 0 &&
        static_cast<std::uint64_t>(o.shape.back()) != dim)
      return fail(fmt::format("output `{}` has {} values per vector but config.json says embed_dim {}", output,
                              o.shape.back(), dim));
  return {};
}

}  // namespace

Result<EmbedConfig> JsonReader<EmbedConfig>::read(const json& v) {
  RecordReader r(v, "EmbedConfig",
                 {"image_size", "mean", "std", "max_text_len", "pad_token_id", "embed_dim", "normalize_embeddings"});
  TRY_STATUS(r.check());
  EmbedConfig c;
  c.image_size = TRY(r.required<std::uint32_t>("image_size"));
  c.mean = TRY(three_floats<float>(TRY(r.required<json>("mean"))));
  c.std = TRY(three_floats<float>(TRY(r.required<json>("std"))));
  c.max_text_len = TRY(r.required<std::uint64_t>("max_text_len"));
  c.pad_token_id = TRY(r.required<std::uint32_t>("pad_token_id"));
  c.embed_dim = TRY(r.required<std::uint64_t>("embed_dim"));
  c.normalize_embeddings = TRY(r.required<bool>("normalize_embeddings"));
  return c;
}

Result<EmbedConfig> parse_embed_config(std::string_view text) {
  auto v = TRY(parse_json_text(text, /*reject_duplicates=*/true));
  return read_json<EmbedConfig>(v);
}

Status check_embedder_outputs(Embedder& e) {
  TRY_STATUS(check_width(e.vision, "image_embeds", e.config.embed_dim));
  TRY_STATUS(check_width(e.text, "text_embeds", e.config.embed_dim));
  return {};
}

void unit_normalize(std::span<float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  // A zero sum would turn the values into NaN, so the division is skipped.
  if (sum > 0) {
    float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
}

std::string clean_query_text(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    auto u = static_cast<unsigned char>(c);
    // The four ranges are the ASCII punctuation characters. Bytes of multi-byte UTF-8 characters
    // are 128 or higher, so working byte by byte cannot split one.
    if ((u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) || (u >= 123 && u <= 126)) c = ' ';
  }
  std::string joined;
  std::size_t word_start = std::string::npos;
  // Runs one step past the last character, with the end counted as white space, so that a final
  // word is flushed too. "Red-car!" was turned into "Red car " above; the words are cut at 0..3
  // and 4..7, joined as "Red car" and lowered to "red car".
  for (std::size_t i = 0; i <= spaced.size();) {
    std::size_t at = i;
    bool space = i == spaced.size() || is_unicode_whitespace(next_code_point(spaced, i));
    // At the end nothing was decoded and i has not moved, so it is pushed past the size to finish
    // the loop.
    if (at == spaced.size()) i = at + 1;
    if (space) {
      if (word_start != std::string::npos) {
        if (!joined.empty()) joined += ' ';
        joined.append(spaced, word_start, at - word_start);
        word_start = std::string::npos;
      }
    } else if (word_start == std::string::npos) {
      word_start = at;
    }
  }
  return unicode_lower(joined);
}

Result<Vector> embed_text(Embedder& e, std::string_view text) {
  const std::size_t len = static_cast<std::size_t>(e.config.max_text_len);
  auto ids = e.tokenizer.encode(clean_query_text(text), /*add_special_tokens=*/true, len);
  if (!ids) return fail(fmt::format("分词失败: {}", ids.error()));
  // The tensor has max_text_len columns whatever the text, and no attention mask goes with it: the
  // pad id alone marks the unused tail. With a length of 64 and 5 tokens, positions 5 to 63 hold
  // pad_token_id.
  std::vector<std::int64_t> input(len, static_cast<std::int64_t>(e.config.pad_token_id));
  for (std::size_t i = 0; i < len && i < ids->size(); ++i) input[i] = static_cast<std::int64_t>((*ids)[i]);
  std::vector<std::pair<std::string, Tensor>> inputs;
  inputs.emplace_back("input_ids", Tensor::from<std::int64_t>({1, static_cast<std::int64_t>(len)}, input));
  auto v = TRY(float_output(e.text, e.text_mutex, inputs, "text_embeds"));
  if (v.size() != e.config.embed_dim) {
    auto message = fmt::format("the text tower answered {} values instead of {}", v.size(), e.config.embed_dim);
    log_error(embedder_log_target, "{}", message);
    return fail(message);
  }
  if (e.config.normalize_embeddings) unit_normalize(v);
  return v;
}

Result<std::vector<float>> load_frame_image(Embedder& e, const std::filesystem::path& path) {
  auto image = TRY(decode_rgb_image(path));
  // Width and height are both image_size, so the result holds 3 * s * s floats, the amount
  // check_pixel_count asks for one image. The picture is stretched, not cropped.
  const int s = static_cast<int>(e.config.image_size);
  return planar_normalized(resize_catmull_rom(image, s, s), e.config.mean, e.config.std);
}

// A free batch axis is reported as something other than 1, so it counts as taking batches, as does
// an input without shape information. A model that has no input called pixel_values gets the same
// answer.
bool vision_takes_batches(const Embedder& e) {
  for (const auto& input : e.vision.inputs())
    if (input.name == "pixel_values") return input.shape.empty() || input.shape[0] != 1;
  return true;
}

namespace {

// One run of the tower over `n` images in one session.
Result<std::vector<Vector>> embed_image_run(Embedder& e, OnnxSession& session, std::mutex& lock,
                                            std::span<const float> pixels, std::size_t n) {
  const auto s = static_cast<std::int64_t>(e.config.image_size);
  std::vector<std::pair<std::string, Tensor>> inputs;
  inputs.emplace_back("pixel_values", Tensor::from<float>({static_cast<std::int64_t>(n), 3, s, s}, pixels));
  auto values = TRY(float_output(session, lock, inputs, "image_embeds"));
  std::vector<Vector> rows;
  if (values.empty()) return rows;
  // The row length comes from the output itself: 1024 values for 2 images make rows of 512. A
  // surplus shows up as a short extra row, so 1025 values give 512, 512 and 1, and the last fails
  // the length check. The lower bound of 1 keeps the loop advancing when there are fewer values
  // than images.
  const std::size_t row = std::max<std::size_t>(1, values.size() / std::max<std::size_t>(n, 1));
  for (std::size_t at = 0; at < values.size(); at += row) {
    Vector v(values.begin() + static_cast<std::ptrdiff_t>(at),
             values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), at + row)));
    if (v.size() != e.config.embed_dim) {
      auto message = fmt::format("the image tower answered {} values for image {} instead of {}", v.size(),
                                 rows.size(), e.config.embed_dim);
      log_error(embedder_log_target, "{}", message);
      return fail(message);
    }
    if (e.config.normalize_embeddings) unit_normalize(v);
    rows.push_back(std::move(v));
  }
  return rows;
}

// The images [first, first + count) in one session: one run, or one run per
// image when the tower takes one at a time.
Result<std::vector<Vector>> embed_image_share(Embedder& e, OnnxSession& session, std::mutex& lock,
                                              std::span<const float> pixels, std::size_t first, std::size_t count,
                                              bool batches) {
  // Floats per image, three planes of image_size squared. Offsets into `pixels` are multiples of
  // it, so the caller must have checked the total first, or subspan would reach outside the
  // buffer.
  const std::size_t image = 3 * static_cast<std::size_t>(e.config.image_size) * e.config.image_size;
  if (batches) return embed_image_run(e, session, lock, pixels.subspan(first * image, count * image), count);
  std::vector<Vector> rows;
  for (std::size_t i = first; i < first + count; ++i) {
    auto one = TRY(embed_image_run(e, session, lock, pixels.subspan(i * image, image), 1));
    for (auto& v : one) rows.push_back(std::move(v));
  }
  return rows;
}

}  // namespace

namespace {

// Has to run before the pixels are cut into shares, because the code that cuts them does no bounds
// check.
Status check_pixel_count(const Embedder& e, std::span<const float> pixels, std::size_t n) {
  const auto s = static_cast<std::int64_t>(e.config.image_size);
  const std::size_t expected = n * 3 * static_cast<std::size_t>(s * s);
  if (pixels.size() != expected)
    return fail(fmt::format("cannot make a tensor of shape [{}, 3, {}, {}] from {} values", n, s, s, pixels.size()));
  return {};
}

}  // namespace

Result<std::vector<Vector>> embed_image(Embedder& e, CpuBudget& cpu, std::vector<float> pixels, std::size_t n) {
  TRY_STATUS(check_pixel_count(e, pixels, n));
  const bool batches = vision_takes_batches(e);
  const std::span<const float> all(pixels);
  // One image, or an embedder without lanes, stays in the main session and makes no claim on the
  // processor budget.
  if (n <= 1 || e.vision_lanes.empty()) return embed_image_share(e, e.vision, e.vision_mutex, all, 0, n, batches);

  // As many sessions as the granted threads keep busy, each with a share of the images.
  const unsigned threads = std::max(1u, e.vision_threads);
  const std::size_t sessions = std::min(e.vision_lanes.size() + 1, n);
  // Counted in threads, not sessions. With 4 threads per session, 2 lanes and 10 images, 3
  // sessions are possible, so 12 threads are wanted and 4 are the least. A grant of 8 then gives 2
  // sessions in use.
  const CpuGrant grant = cpu.acquire_blocking(
      CpuClaim{.want = static_cast<unsigned>(sessions) * threads, .least = threads});
  const std::size_t used = std::clamp<std::size_t>(grant.threads() / threads, 1, sessions);
  // One slot per share; a worker writes its own slot alone, so the vector needs no lock.
  std::vector<Result<std::vector<Vector>>> shares(used, std::vector<Vector>{});
  auto run_share = [&](std::size_t k) {
    // Neighbouring shares meet exactly, because one ends where the next begins: 10 images over 3
    // sessions become 0..3, 3..6 and 6..10. As `used` is at most n, no share is empty.
    const std::size_t first = n * k / used, count = n * (k + 1) / used - first;
    // Share 0 takes the main session and share k takes lane k - 1, so the shares of one call do
    // not wait for each other's mutex.
    shares[k] = k == 0 ? embed_image_share(e, e.vision, e.vision_mutex, all, first, count, batches)
                       : embed_image_share(e, e.vision_lanes[k - 1]->session, e.vision_lanes[k - 1]->mutex, all,
                                           first, count, batches);
  };
  for_each_parallel(used, static_cast<unsigned>(used), run_share);
  // Joined in share order, which is image order, whichever share finished first. The first share
  // that failed, in that order, supplies the error and the other vectors are dropped.
  std::vector<Vector> rows;
  for (auto& share : shares) {
    auto got = TRY(std::move(share));
    for (auto& v : got) rows.push_back(std::move(v));
  }
  return rows;
}

// Claims nothing from the processor budget, unlike embed_image with several images. If the model
// returns no values the answer is an empty vector rather than an error, so callers must expect
// one.
Result<Vector> embed_pixels(Embedder& e, std::vector<float> pixels) {
  TRY_STATUS(check_pixel_count(e, pixels, 1));
  auto rows = TRY(embed_image_share(e, e.vision, e.vision_mutex, pixels, 0, 1, vision_takes_batches(e)));
  if (rows.empty()) return Vector{};
  return std::move(rows.back());
}

Result<Vector> embed_image_file(Embedder& e, const std::filesystem::path& path) {
  auto pixels = TRY(load_frame_image(e, path));
  return embed_pixels(e, std::move(pixels));
}

}  // namespace tovimar
