#pragma once
// Item analysis: what the side panel shows of one selected item, computed on
// demand from its thumbnail (six zero-shot tags, up to five measured colours)
// and from the caption and on-screen-text rows the passes stored for its file.
// Writes nothing.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "classify/sources.hpp"
#include "search/text_rows.hpp"
#include "util/result.hpp"

namespace tovimar {

struct TimedText {
  double t = 0;
  std::string text;
  friend bool operator==(const TimedText&, const TimedText&) = default;
};

struct ItemAnalysis {
  std::vector<std::string> tags;    // best first
  std::vector<std::string> colors;  // "#rrggbb", largest cluster first
  std::string description;
  std::vector<TimedText> scenes;    // frame captions of the file
  std::vector<TimedText> onscreen;  // on-screen text of the file's frames
};

// {tags, colors, description, scenes: [{t, text}], onscreen: [{t, text}]}
nlohmann::json item_analysis_json(const ItemAnalysis& analysis);

// The rows of exactly `file` by time (stable), each text kept once per run of
// equal neighbours.
std::vector<TimedText> file_texts(const std::vector<TextRow>& rows, const std::string& file);

// The middle scene's caption; else the first three tags ("Beach, ocean,
// sunset") with ". Dominant tone: {palette name}" for the first colour, and
// "."; else empty.
std::string describe_item(const std::vector<TimedText>& scenes, const std::vector<std::string>& tags,
                          const std::vector<std::string>& colors);

// Fails with "缩略图不存在" when `thumb` cannot be found, and with the
// embedder's text when it cannot embed the thumbnail; the colours and rows
// never fail it.
boost::asio::awaitable<Result<ItemAnalysis>> analyze_item(ClassifySources sources, std::string thumb,
                                                          std::optional<std::string> file);

}  // namespace tovimar
