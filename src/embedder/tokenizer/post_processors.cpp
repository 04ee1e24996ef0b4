// The post-processors of a tokenizer.json pipeline.
#include "embedder/tokenizer/stages.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "embedder/tokenizer/json_fields.hpp"

namespace tovimar {

using json = nlohmann::json;
using namespace tokenizer_fields;

// Besides the function itself, the result carries `added_count`, which Tokenizer::encode subtracts
// from the length limit before it calls `apply`. A new type must therefore report how many special
// ids it adds.
Result<PostProcessor> build_post_processor(const json& v) {
  std::string type = type_of(v);
  if (type == "Sequence") {
    auto it = v.find("processors");
    if (it == v.end() || !it->is_array()) return fail("Sequence post-processor: missing field `processors`");
    std::vector<PostProcessor> steps;
    std::size_t added = 0;
    for (const auto& p : *it) {
      steps.push_back(TRY(build_post_processor(p)));
      // The counts of nested processors add up: a ByteLevel (0) followed by a RobertaProcessing
      // (2) reserves room for 2 ids.
      added += steps.back().added_count;
    }
    return PostProcessor{added, [steps](std::vector<std::uint32_t> ids) {
                           for (const auto& s : steps) ids = s.apply(std::move(ids));
                           return ids;
                         }};
  }
  // Accepted for the sake of the pipeline description; the ids pass through untouched.
  if (type == "ByteLevel") return PostProcessor{0, [](std::vector<std::uint32_t> ids) { return ids; }};
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    // The field is a two-element array whose second element is the id; the first is not read. The
    // lambda captures by reference, so it must not outlive this call, and the returned processor
    // captures just the two numbers.
    auto id_of = [&](const char* key) -> Result<std::uint32_t> {
      auto it = v.find(key);
      if (it == v.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_unsigned())
        return fail(fmt::format("{}: missing or invalid field `{}`", type, key));
      return (*it)[1].get<std::uint32_t>();
    };
    std::uint32_t cls = TRY(id_of("cls")), sep = TRY(id_of("sep"));
    return PostProcessor{2, [cls, sep](std::vector<std::uint32_t> ids) {
                           // With cls 0 and sep 2, the ids 5 6 become 0 5 6 2; an empty list
                           // becomes 0 2.
                           ids.insert(ids.begin(), cls);
                           ids.push_back(sep);
                           return ids;
                         }};
  }
  if (type == "TemplateProcessing") {
    auto single = v.find("single");
    if (single == v.end() || !single->is_array()) return fail("TemplateProcessing: missing field `single`");
    // One special token may stand for several ids. The table is filled before the template is
    // read, so that its names can be resolved now; if `special_tokens` is absent, it stays empty
    // and a template that names a special token is refused.
    std::map<std::string, std::vector<std::uint32_t>> specials;
    if (auto it = v.find("special_tokens"); it != v.end() && it->is_object())
      for (auto s = it->begin(); s != it->end(); ++s) {
        auto ids = s.value().find("ids");
        if (ids == s.value().end() || !ids->is_array())
          return fail(fmt::format("TemplateProcessing: special token `{}` has no ids", s.key()));
        specials[s.key()] = ids->get<std::vector<std::uint32_t>>();
      }
    // A template entry is the sequence (nothing) or a run of special ids.
    std::vector<std::optional<std::vector<std::uint32_t>>> parts;
    std::size_t added = 0;
    for (const auto& piece : *single) {
      if (piece.contains("Sequence")) {
        parts.push_back(std::nullopt);
      } else if (piece.contains("SpecialToken")) {
        auto name = piece["SpecialToken"].value("id", std::string());
        auto it = specials.find(name);
        if (it == specials.end()) return fail(fmt::format("TemplateProcessing: missing SpecialToken(s) with id(s) `{}`", name));
        parts.push_back(it->second);
        // Counts ids and not template pieces, as a special token with three ids takes three places
        // in the output.
        added += it->second.size();
      } else {
        return fail("TemplateProcessing: a template piece must be `Sequence` or `SpecialToken`");
      }
    }
    // Replays the template: with the parts [101], sequence, [102], the ids 7 8 become 101 7 8 102.
    // The special ids were copied into `parts`, so nothing is looked up by name here.
    return PostProcessor{added, [parts](std::vector<std::uint32_t> ids) {
                           std::vector<std::uint32_t> out;
                           // The 4 is merely spare capacity; a template that adds more makes the
                           // vector grow.
                           out.reserve(ids.size() + 4);
                           for (const auto& p : parts) {
                             if (p) out.insert(out.end(), p->begin(), p->end());
                             else out.insert(out.end(), ids.begin(), ids.end());
                           }
                           return out;
                         }};
  }
  return fail(fmt::format("unknown post-processor type `{}`", type));
}

}  // namespace tovimar
