/*
 * Converts the places store to and from JSON and loads and saves it as a state file. Parsing walks
 * the text twice: once as events to find repeated keys, then as a document whose shape is checked
 * field by field. The same parser serves as the validity check handed to the state file functions,
 * so reading and replacing judge a file alike. Nothing here takes the mutex: whoever loads in
 * order to save must hold it over both calls.
 */
#include "analysis/places/places_file.hpp"

#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base_dirs.hpp"
#include "util/atomic_file.hpp"
#include "util/state_file.hpp"

namespace tovimar {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Rejects a key given twice in the root object or in one automatic entry (the
// maps of paths may repeat a path: the later one wins).
class DuplicateCheck : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // The role is worked out before the push, while the top frame is still the parent of the new
    // object.
    frames_.push_back(Frame{true, role_of_next(), {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    // insert() reports false for a key already seen. Returning false then stops the parser, and
    // `duplicate` tells the caller that this was the cause and not a syntax error.
    if ((f.role == Role::root || f.role == Role::entry) && !f.keys.insert(k).second) duplicate = true;
    // Remembered so that an object starting next can tell which key it belongs to.
    f.last_key = k;
    return !duplicate;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    // Arrays get a frame as well, so an object inside a root array is not mistaken for the root.
    frames_.push_back(Frame{false, Role::other, {}, {}});
    return true;
  }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool duplicate = false;

 private:
  // In {"auto":{"a.jpg":{"mtime":1}}} the objects are, from outside in, root, auto_map and entry.
  // All others, those under "manual" included, are `other` and may repeat keys.
  enum class Role { root, auto_map, entry, other };
  struct Frame {
    bool object;
    Role role;
    std::set<std::string> keys;
    std::string last_key;
  };
  Role role_of_next() const {
    // No open frame means that this object is the document itself.
    if (frames_.empty()) return Role::root;
    const Frame& parent = frames_.back();
    if (parent.role == Role::root && parent.object && parent.last_key == "auto") return Role::auto_map;
    if (parent.role == Role::auto_map) return Role::entry;
    return Role::other;
  }
  bool value() { return true; }
  bool pop() {
    frames_.pop_back();
    return true;
  }
  std::vector<Frame> frames_;
};

Result<GpsPosition> read_pair(const json& v, std::string_view what) {
  // The size is tested before the elements are indexed. Integers count as numbers too, so [48, 2]
  // is accepted.
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number())
    return fail(fmt::format("{}: expected an array of two numbers", what));
  return GpsPosition{v[0].get<double>(), v[1].get<double>()};
}

Result<AutoEntry> read_auto_entry(const json& v) {
  if (!v.is_object()) return fail("automatic entry: expected an object");
  AutoEntry e;
  auto mtime = v.find("mtime");
  if (mtime == v.end()) return fail("automatic entry: missing field `mtime`");
  if (!mtime->is_number()) return fail("automatic entry: `mtime` is not a number");
  e.mtime = mtime->get<double>();
  // A missing "gps" and a null one both mean that the file holds no position.
  if (auto gps = v.find("gps"); gps != v.end() && !gps->is_null()) e.gps = TRY(read_pair(*gps, "gps"));
  // Without "reader" the field stays 0, which is below the current reader version, so an entry
  // without a position will be read again.
  if (auto reader = v.find("reader"); reader != v.end()) {
    // Negative numbers must be refused before the conversion below, which would turn -1 into a
    // huge unsigned value.
    if (!reader->is_number_unsigned() && !(reader->is_number_integer() && reader->get<std::int64_t>() >= 0))
      return fail("automatic entry: `reader` is not an unsigned integer");
    const auto n = reader->get<std::uint64_t>();
    // Keeps the narrowing cast exact: 4294967296 would become 0.
    if (n > 0xFFFFFFFFull) return fail("automatic entry: `reader` out of range");
    e.reader = static_cast<std::uint32_t>(n);
  }
  return e;
}

json finite_number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

ordered pair_json(const GpsPosition& p) { return ordered::array({finite_number(p.lat), finite_number(p.lon)}); }

std::optional<std::filesystem::path> default_location() { return state_file_path("places.json"); }

}  // namespace

Result<PlacesStore> parse_places(std::string_view text) {
  DuplicateCheck check;
  // This walk has to come first, because the parsed document keeps one value per key and no longer
  // shows that a key was repeated.
  if (!json::sax_parse(text.begin(), text.end(), &check)) {
    if (check.duplicate) return fail("places.json: a key is given twice");
    return fail("places.json: not one JSON document");
  }
  // The last argument turns exceptions off, so bad text gives a discarded value, tested on the
  // next line.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return fail("places.json: not one JSON document");
  if (!doc.is_object()) return fail("places.json: the root is not an object");
  PlacesStore store;
  if (auto automatic = doc.find("auto"); automatic != doc.end()) {
    if (!automatic->is_object()) return fail("places.json: `auto` is not an object");
    // TRY returns at the first bad entry, so a partly filled store is never answered.
    for (auto it = automatic->begin(); it != automatic->end(); ++it)
      store.automatic[it.key()] = TRY(read_auto_entry(it.value()));
  }
  if (auto manual = doc.find("manual"); manual != doc.end()) {
    if (!manual->is_object()) return fail("places.json: `manual` is not an object");
    for (auto it = manual->begin(); it != manual->end(); ++it)
      store.manual[it.key()] = TRY(read_pair(it.value(), "manual entry"));
  }
  return store;
}

std::string places_json(const PlacesStore& store) {
  // The ordered type keeps keys as inserted and the maps iterate by path, so equal stores give
  // equal text, with "auto" before "manual".
  ordered automatic = ordered::object();
  for (const auto& [path, entry] : store.automatic) {
    ordered e = ordered::object();
    e["mtime"] = finite_number(entry.mtime);
    e["gps"] = entry.gps ? pair_json(*entry.gps) : ordered(nullptr);
    e["reader"] = entry.reader;
    automatic[path] = std::move(e);
  }
  ordered manual = ordered::object();
  for (const auto& [path, position] : store.manual) manual[path] = pair_json(position);
  ordered root = ordered::object();
  root["auto"] = std::move(automatic);
  root["manual"] = std::move(manual);
  return json_text(root);
}

namespace {

// Adapts the parser to the check the state file functions take: the store is dropped and only the
// verdict kept.
Status places_check(std::string_view text) {
  auto parsed = parse_places(text);
  if (!parsed) return fail(parsed.error());
  return {};
}

}  // namespace

PlacesFile::PlacesFile() : PlacesFile(default_location) {}
PlacesFile::PlacesFile(Locate locate) : locate_(std::move(locate)) {}

PlacesStore PlacesFile::load() const {
  // Errors are folded into an empty store here, so the result must not be saved back: that could
  // replace a file that merely failed to read.
  auto store = load_for_change();
  return store ? std::move(*store) : PlacesStore{};
}

Result<PlacesStore> PlacesFile::load_for_change() const {
  // The location is asked for at each load and save and not kept. Without a data folder a load
  // gives an empty store, while a save is an error.
  auto path = locate_();
  if (!path) return PlacesStore{};
  // A file that does not read is set aside (and logged) here, at its first read.
  auto text = read_state_file(*path, places_log_target, places_check);
  if (!text) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and gives an
    // error. So does a status that cannot be determined; only a path known to be absent reads as
    // empty.
    if (std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found)
      return fail(fmt::format("{} is not a file", path->string()));
    return PlacesStore{};
  }
  auto store = parse_places(text->text);
  return store ? std::move(*store) : PlacesStore{};
}

Status PlacesFile::save(const PlacesStore& store) const {
  auto path = locate_();
  if (!path) return fail("cannot determine the data folder");
  return replace_state_file(*path, places_json(store), places_log_target, places_check);
}

}  // namespace tovimar
