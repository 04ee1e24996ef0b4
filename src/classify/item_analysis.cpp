/*
 * Describes one library item from its thumbnail and, when a file is given, from the caption and
 * on-screen texts stored for it. analyze_item first gets tags and colours from the thumbnail on a
 * blocking worker, then reads the captions, builds the description and finally reads the on-screen
 * texts. A thumbnail that can't be embedded fails the whole analysis, whereas unreadable texts
 * only leave their lists empty.
 */
#include "classify/item_analysis.hpp"

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "classify/colors.hpp"
#include "embedder/embedder.hpp"
#include "search/text_scoring.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace {

constexpr std::size_t tag_count = 6;
constexpr std::size_t analysed_item_colors = 5;

nlohmann::json timed_json(const std::vector<TimedText>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : texts) out.push_back({{"t", t.t}, {"text", t.text}});
  return out;
}

struct ThumbnailFacts {
  std::vector<std::string> tags;
  std::vector<std::string> colors;
};

// Scores each label by the dot product of its vector with the image's and keeps the best six.
// Colours that can't be measured leave an empty list, not an error.
Result<ThumbnailFacts> read_thumbnail(ClassifySources sources, const std::string& thumb) {
  auto embedder = TRY(ensure_embedder(sources.embedder));
  auto image = embed_image_file(*embedder, thumb);
  if (!image) return fail(image.error());
  // Keep this pointer until the tags are copied out: the scored names are views into the list it
  // owns.
  const auto labels = cached_label_vectors(sources.labels, embedder);
  std::vector<std::pair<std::string_view, float>> scored;
  for (const auto& [label, vector] : *labels) scored.emplace_back(label, dot_product(*image, vector));
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  ThumbnailFacts facts;
  for (std::size_t i = 0; i < scored.size() && i < tag_count; ++i) facts.tags.emplace_back(scored[i].first);
  facts.colors = dominant_colors(thumb, analysed_item_colors);
  return facts;
}

// The file's texts from one cached table; no rows when it cannot be read.
boost::asio::awaitable<std::vector<TimedText>> texts_of_file(
    ClassifySources sources, const std::string& file,
    boost::asio::awaitable<Result<TextRows>> (*cached)(TextCaches&, StoreConnection)) {
  auto connecting = sources.store.connect();
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::vector<TimedText>{};
  auto reading = cached(sources.text_rows, *conn);
  auto rows = co_await std::move(reading);
  if (!rows || !*rows) co_return std::vector<TimedText>{};
  co_return file_texts(**rows, file);
}

}  // namespace

nlohmann::json item_analysis_json(const ItemAnalysis& a) {
  return {{"tags", a.tags},
          {"colors", a.colors},
          {"description", a.description},
          {"scenes", timed_json(a.scenes)},
          {"onscreen", timed_json(a.onscreen)}};
}

// Sorting by time comes first because unique only merges neighbours. Texts a, a, b, a at 0, 2, 5,
// 7 become a at 0, b at 5 and a at 7, so a text that returns later is kept.
std::vector<TimedText> file_texts(const std::vector<TextRow>& rows, const std::string& file) {
  std::vector<TimedText> texts;
  for (const auto& row : rows)
    if (row.path == file) texts.push_back({row.t, row.text});
  std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  texts.erase(std::unique(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.text == b.text; }),
              texts.end());
  return texts;
}

// Without scenes, tags "beach" and "sea" with first colour "#3b82f6" give "Beach, sea. Dominant
// tone: blue."
std::string describe_item(const std::vector<TimedText>& scenes, const std::vector<std::string>& tags,
                          const std::vector<std::string>& colors) {
  // Takes the middle scene in time order; with four scenes that is the third.
  if (!scenes.empty()) return scenes[scenes.size() / 2].text;
  if (tags.empty()) return "";
  std::string text;
  for (std::size_t i = 0; i < tags.size() && i < 3; ++i) text += (i ? ", " : "") + tags[i];
  // Only a plain a to z letter is raised, so the first byte of a multi-byte character stays
  // intact.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (!colors.empty()) {
    if (auto rgb = parse_hex_color(colors.front())) {
      std::string name = ascii_lowercase(color_name(*rgb).name);
      text += ". Dominant tone: " + name;
    }
  }
  return text + ".";
}

boost::asio::awaitable<Result<ItemAnalysis>> analyze_item(ClassifySources sources, std::string thumb,
                                                          std::optional<std::string> file) {
  // The error_code form reports a failed lookup as a value instead of throwing, and the check
  // spares loading the model for a missing thumbnail.
  std::error_code ec;
  const auto found = std::filesystem::status(thumb, ec);
  if (ec || !std::filesystem::exists(found)) co_return fail("缩略图不存在");

  auto looking = [sources, thumb]() { return read_thumbnail(sources, thumb); };
  CO_TRY(ThumbnailFacts facts, co_await run_blocking(looking));

  ItemAnalysis analysis;
  analysis.tags = std::move(facts.tags);
  analysis.colors = std::move(facts.colors);
  if (file) {
    // texts_of_file takes the path by reference, which holds because the coroutine is awaited here
    // while file is still alive.
    auto scenes = texts_of_file(sources, *file, &cached_caption_rows);
    analysis.scenes = co_await std::move(scenes);
  }
  // Needs the scenes already filled in; with no file or no captions it falls back to tags and
  // colours.
  analysis.description = describe_item(analysis.scenes, analysis.tags, analysis.colors);
  if (file) {
    auto onscreen = texts_of_file(sources, *file, &cached_ocr_rows);
    analysis.onscreen = co_await std::move(onscreen);
  }
  co_return analysis;
}

}  // namespace tovimar
