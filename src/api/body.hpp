#pragma once
// JSON request bodies of both servers: read straight from the text into a
// record, remembering where in the document a failure lies, with the
// reader's own messages ("missing field `script`", "invalid type: ...",
// "EOF while parsing a value", ...). A refused body is answered in plain text
// before the route runs: 415, 413, 400 (bad bytes or bad JSON) or 422 (JSON
// that does not fit the record).
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/message.hpp"

namespace tovimar::api {

using json = nlohmann::json;

// Where and why a body did not read.
struct BodyFailure {
  bool syntax = false;  // the JSON text itself is bad (400), else the value does not fit (422)
  std::string message;
  std::string path;  // "draft.scenes[0].start"; empty at the top level
  std::size_t line = 1;
  std::size_t column = 0;
  // "{path}: {message} at line {} column {}" (no path part at the top level).
  std::string detail() const;
};

template <class T>
using BodyResult = std::expected<T, BodyFailure>;
using BodyStatus = std::expected<void, BodyFailure>;

// A JSON number as the text gave it.
struct JsonNumber {
  enum class Kind { unsigned_int, negative_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  double as_double() const;
  json as_json() const;
};

// A reading position in one JSON text, with the path of the value being read.
class JsonCursor {
 public:
  static constexpr int max_depth = 127;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  void skip_ws();
  // The next byte after whitespace, or -1 at the end.
  int peek();
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  BodyFailure syntax_error(std::string message) const;
  BodyFailure data_error(std::string message) const;
  // Consumes one byte, then the syntax error (the column counts the offending byte).
  BodyFailure syntax_error_here(std::string message);

  void push_member(std::string_view name);
  void push_index(std::size_t index);
  void pop_path() { path_.pop_back(); }
  BodyStatus enter();  // one level of arrays or objects deeper
  void leave() { --depth_; }

  // After `peek() == '"'`: the string's text.
  BodyResult<std::string> parse_string();
  BodyResult<JsonNumber> parse_number();
  // true, false or null at the cursor.
  BodyResult<json> parse_literal();
  // Reads the value at the cursor to name it in "invalid type: {}, expected {}".
  BodyFailure invalid_type_here(std::string_view expected);
  // Skips one well-formed value of any depth.
  BodyStatus skip_value();
  // Reads any value (nesting limited like every read value).
  BodyResult<json> parse_any();
  // After `peek() == '{'`: calls `member` for each member with its name (path
  // pushed, cursor at the value), which must read or skip the value.
  BodyStatus read_members(const std::function<BodyStatus(const std::string&)>& member);
  // ":" after a member name.
  BodyStatus expect_colon();

 private:
  std::string path_text() const;
  void position(std::size_t& line, std::size_t& column) const;
  BodyResult<json> parse_scalar();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::string> path_;
};

// Value readers, each reading one value at the cursor.
BodyResult<std::string> read_string(JsonCursor& c);
BodyResult<bool> read_bool(JsonCursor& c);
BodyResult<double> read_f64(JsonCursor& c);
BodyResult<float> read_f32(JsonCursor& c);
BodyResult<std::uint64_t> read_usize(JsonCursor& c);
BodyResult<json> read_any(JsonCursor& c);

// A null gives none; anything else goes to the reader.
template <class F>
auto read_optional(JsonCursor& c, F&& reader) -> BodyResult<std::optional<typename decltype(reader(c))::value_type>> {
  using T = typename decltype(reader(c))::value_type;
  if (c.peek() == 'n') {  // only null starts with n
    auto lit = c.parse_literal();
    if (!lit) return std::unexpected(lit.error());
    return std::optional<T>{};
  }
  auto r = reader(c);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// Walks an array, calling `element` at each element with the path index pushed.
BodyStatus read_sequence(JsonCursor& c, const std::function<BodyStatus(JsonCursor&)>& element);

template <class F>
auto read_list(JsonCursor& c, F&& reader) -> BodyResult<std::vector<typename decltype(reader(c))::value_type>> {
  std::vector<typename decltype(reader(c))::value_type> out;
  auto st = read_sequence(c, [&](JsonCursor& cc) -> BodyStatus {
    auto r = reader(cc);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Stores a read value into a record's field.
template <class T, class U>
BodyStatus assign(T& field, BodyResult<U>&& r) {
  if (!r) return std::unexpected(r.error());
  field = std::move(*r);
  return {};
}

// One field of a record: its name, whether it must be given, and how its value is read.
struct FieldRule {
  std::string_view name;
  bool required = false;
  std::function<BodyStatus(JsonCursor&)> read;
};

// Reads a record named `struct_name` from an object (fields by name, unlisted
// members skipped) or an array (fields by position in the given order).
BodyStatus read_record(JsonCursor& c, std::string_view struct_name, std::initializer_list<FieldRule> fields);

// Reads a whole body with `reader`; only whitespace may follow the value.
template <class F>
auto parse_body(std::string_view text, F&& reader) -> decltype(reader(std::declval<JsonCursor&>())) {
  JsonCursor c(text);
  auto r = reader(c);
  if (!r) return r;
  c.skip_ws();
  if (!c.at_end()) return std::unexpected(c.syntax_error_here("trailing characters"));
  return r;
}

// Content-Type names JSON: application/json or application/*+json, parameters allowed.
bool is_json_content_type(std::string_view value);

// The plain-text refusals.
http::Response unsupported_media_type();
http::Response body_read_refusal(const std::string& failure);
http::Response body_parse_refusal(const BodyFailure& failure);

// Takes a request's JSON body into a record: the content type, the limited
// read, the parse. Answers the record or the refusal to send instead.
template <class F>
auto read_json_body(http::Request& req, F reader)
    -> boost::asio::awaitable<std::expected<typename decltype(reader(std::declval<JsonCursor&>()))::value_type, http::Response>> {
  using T = typename decltype(reader(std::declval<JsonCursor&>()))::value_type;
  using Out = std::expected<T, http::Response>;
  auto ct = req.header("Content-Type");
  if (!ct || !is_json_content_type(*ct)) co_return Out(std::unexpect, unsupported_media_type());
  auto bytes = co_await req.read_body();
  if (!bytes) co_return Out(std::unexpect, body_read_refusal(bytes.error()));
  auto parsed = parse_body(*bytes, reader);
  if (!parsed) co_return Out(std::unexpect, body_parse_refusal(parsed.error()));
  co_return Out(std::move(*parsed));
}

}  // namespace tovimar::api
