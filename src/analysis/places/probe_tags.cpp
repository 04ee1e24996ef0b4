/*
 * Turns ffprobe's JSON text into a GpsProbe. The text is scanned for nesting depth before it is
 * parsed without exceptions, so both refusals come back as nullopt. One walk over the document
 * gathers pointers to the tag objects and lists the streams; the location search then follows
 * those pointers in the order gathered. They point into doc, which must stay alive and unchanged
 * until the search ends.
 */
#include "analysis/places/probe_tags.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "analysis/places/gps_text.hpp"

namespace tovimar {

namespace {

using nlohmann::json;

// Whether brackets outside strings nest no deeper than `limit`.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 128 the 128th open bracket still passes and the 129th ends the scan.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth test above keeps a stray closing bracket from wrapping the unsigned counter; the
      // parser rejects such text later.
      --depth;
    }
  }
  return true;
}

std::string tag_text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<GpsPosition> first_location(const json& tags) {
  std::vector<std::pair<std::string_view, const json*>> sorted;
  for (auto it = tags.begin(); it != tags.end(); ++it) sorted.emplace_back(it.key(), &it.value());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : sorted)
    if (auto found = parse_iso6709(key, *value)) return found;
  return std::nullopt;
}

}  // namespace

std::optional<GpsProbe> read_gps_probe(std::string_view text) {
  if (!nesting_within(text, probe_json_max_depth)) return std::nullopt;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;

  std::vector<const json*> tag_maps;
  if (doc.is_object()) {
    if (auto format = doc.find("format"); format != doc.end() && format->is_object())
      if (auto tags = format->find("tags"); tags != format->end() && tags->is_object()) tag_maps.push_back(&*tags);
  }
  GpsProbe probe;
  const json* streams = nullptr;
  if (doc.is_object())
    if (auto s = doc.find("streams"); s != doc.end() && s->is_array()) streams = &*s;
  if (streams) {
    for (const auto& stream : *streams) {
      if (!stream.is_object()) continue;
      if (auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) tag_maps.push_back(&*tags);
      auto index = stream.find("index");
      // A stream without a usable index is left out of the list, but its tags were gathered above
      // and still count in the location search.
      if (index == stream.end() || !(index->is_number_unsigned() || (index->is_number_integer() && index->get<std::int64_t>() >= 0)))
        continue;
      probe.streams.push_back(
          ProbeStream{index->get<std::uint64_t>(), tag_text_member(stream, "codec_type"), tag_text_member(stream, "codec_tag_string")});
    }
  }
  for (const json* tags : tag_maps) {
    // The assignment is the test: the first tag object that yields a position ends the search.
    if ((probe.tagged = first_location(*tags))) break;
  }
  return probe;
}

}  // namespace tovimar
