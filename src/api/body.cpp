/*
 * Reads a JSON request body in one forward pass, checking syntax and field types together, and
 * words the refusals sent back over HTTP. JsonCursor holds the shared state: the position, the
 * nesting depth and the path of the members and indexes being read. read_record, read_sequence and
 * read_members walk the containers and hand each value to a callback, which must consume exactly
 * that value. The first failure records position and path and ends the whole read, and the cursor
 * is not restored afterwards, so it cannot be used to try again.
 */
#include "api/body.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "net/router.hpp"
#include "util/json_records.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tovimar::api {

namespace {

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// Takes an int so that the -1 which peek answers at the end of the text can be passed in directly.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Answers -1 for a byte that is not a hex digit, which parse_string turns into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_value(const json& v) { return describe_json_value(v); }

}  // namespace

std::string BodyFailure::detail() const {
  // The path is empty for a failure at the top level, where a leading ": " would make no sense.
  if (path.empty()) return fmt::format("{} at line {} column {}", message, line, column);
  return fmt::format("{}: {} at line {} column {}", path, message, line, column);
}

// Integers beyond 2^53 are rounded here: 9007199254740993 becomes 9007199254740992.
double JsonNumber::as_double() const {
  switch (kind) {
    case Kind::unsigned_int:
      return static_cast<double>(u);
    case Kind::negative_int:
      return static_cast<double>(i);
    case Kind::floating:
      return f;
  }
  return f;
}

// Keeps the kind that was read, so a large integer does not lose digits by passing through a
// double.
json JsonNumber::as_json() const {
  switch (kind) {
    case Kind::unsigned_int:
      return json(u);
    case Kind::negative_int:
      return json(i);
    case Kind::floating:
      return json(f);
  }
  return json(f);
}

void JsonCursor::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Moves past whitespace, so after a call `pos_` is at the byte that was answered. The cast keeps
// bytes from 0x80 up positive; without it a 0xFF byte could look like the -1 for the end.
int JsonCursor::peek() {
  skip_ws();
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

void JsonCursor::position(std::size_t& line, std::size_t& column) const {
  std::size_t end = std::min(pos_, text_.size());
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i)
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  column = end - line_start;
}

std::string JsonCursor::path_text() const {
  std::string out;
  for (const auto& seg : path_) {
    // Index segments carry their own brackets and get no dot: "items", "[2]", "name" become
    // items[2].name.
    if (!seg.empty() && seg.front() == '[') {
      out += seg;
    } else {
      if (!out.empty()) out += '.';
      out += seg;
    }
  }
  return out;
}

BodyFailure JsonCursor::syntax_error(std::string message) const {
  BodyFailure f;
  f.syntax = true;
  f.message = std::move(message);
  f.path = path_text();
  position(f.line, f.column);
  return f;
}

// Has the same position and path as a syntax error; only the flag differs, and body_parse_refusal
// picks the HTTP status by it.
BodyFailure JsonCursor::data_error(std::string message) const {
  BodyFailure f = syntax_error(std::move(message));
  f.syntax = false;
  return f;
}

// Steps over the offending byte so that the column includes it: a wrong byte at index 4 of the
// first line is reported at column 5. At the end of the text there is nothing to step over.
BodyFailure JsonCursor::syntax_error_here(std::string message) {
  if (pos_ < text_.size()) ++pos_;
  return syntax_error(std::move(message));
}

void JsonCursor::push_member(std::string_view name) { path_.emplace_back(name); }

// The brackets are what path_text recognises an index by.
void JsonCursor::push_index(std::size_t index) { path_.push_back(fmt::format("[{}]", index)); }

// Bounds the recursion of nested readers. A refused level is taken back at once; after a success
// the caller must call leave() when its container closes.
BodyStatus JsonCursor::enter() {
  if (++depth_ > max_depth) {
    --depth_;
    return std::unexpected(syntax_error("recursion limit exceeded"));
  }
  return {};
}

BodyStatus JsonCursor::expect_colon() {
  int c = peek();
  if (c == ':') {
    advance();
    return {};
  }
  if (c < 0) return std::unexpected(syntax_error("EOF while parsing an object"));
  return std::unexpected(syntax_error_here("expected `:`"));
}

// Must be called with `pos_` on the opening quote, where peek leaves it. Answers the decoded text
// and leaves `pos_` after the closing quote.
BodyResult<std::string> JsonCursor::parse_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a string"));
    char c = text_[pos_++];
    if (c == '"') break;
    // The cast matters where char is signed: bytes of multi-byte characters would be negative and
    // be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20)
      return std::unexpected(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four digits, most significant first: "00e9" gives 14 * 16 + 9 = 233.
        auto hex4 = [&]() -> BodyResult<char32_t> {
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a string"));
            int h = hex_value(text_[pos_++]);
            if (h < 0) return std::unexpected(syntax_error("invalid escape"));
            v = v * 16 + static_cast<char32_t>(h);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        char32_t cp = *first;
        // The second half of a surrogate pair cannot stand first.
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a string"));
            return std::unexpected(syntax_error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF)
            return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(syntax_error("invalid escape"));
    }
  }
  // Bytes outside escapes were copied without a check, so the finished string is checked once
  // here. The reported position is therefore after the closing quote, not at the bad byte.
  if (!valid_utf8(out)) return std::unexpected(syntax_error("invalid unicode code point"));
  return out;
}

// Needs `pos_` on a minus sign or a digit, which its callers have checked. It first walks the JSON
// number grammar to find where the token ends, then converts the token.
BodyResult<JsonNumber> JsonCursor::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  // Tells a text that stops inside a number from one that has a wrong byte there.
  auto bad = [&]() -> BodyFailure {
    if (pos_ >= text_.size()) return syntax_error("EOF while parsing a value");
    return syntax_error_here("invalid number");
  };
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::unexpected(bad());
  // A leading zero must stand alone. For "012" this reads 0 and leaves "12", which an enclosing
  // array or object then refuses because it expects a comma or its closing bracket.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  bool floating = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    floating = true;
    ++pos_;
    // At least one digit must follow the point, so "1." and "1.e5" are refused.
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::unexpected(bad());
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::unexpected(bad());
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  std::string token(text_.substr(start, pos_ - start));
  JsonNumber n;
  // A token without point or exponent stays an integer if it fits in 64 bits. One that does not,
  // such as 18446744073709551616, fails from_chars and is read as a floating number below.
  if (!floating) {
    if (negative) {
      std::int64_t v;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec == std::errc() && p == token.data() + token.size()) {
        n.kind = JsonNumber::Kind::negative_int;
        n.i = v;
        if (v == 0) {  // "-0" reads as the unsigned 0
          n.kind = JsonNumber::Kind::unsigned_int;
          n.u = 0;
        }
        return n;
      }
    } else {
      std::uint64_t v;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec == std::errc() && p == token.data() + token.size()) {
        n.kind = JsonNumber::Kind::unsigned_int;
        n.u = v;
        return n;
      }
    }
  }
  // Read with the point itself, never the locale's (from_chars).
  double d = parse_decimal(token).value_or(std::numeric_limits<double>::infinity());
  // A token without a converted value was given infinity above, so it gets the same refusal as a
  // result that is not finite.
  if (!std::isfinite(d)) return std::unexpected(syntax_error("number out of range"));
  n.kind = JsonNumber::Kind::floating;
  n.f = d;
  return n;
}

// The first byte selects the word, and the rest must match it: "nul" at the end of the text is an
// EOF error, "nulx" is "expected ident". What follows a complete word is left to the caller. The
// -1 in the table stands for null.
BodyResult<json> JsonCursor::parse_literal() {
  static constexpr std::pair<std::string_view, int> literals[] = {{"true", 1}, {"false", 0}, {"null", -1}};
  for (auto [word, v] : literals) {
    if (text_[pos_] != word[0]) continue;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos_ >= text_.size()) return std::unexpected(syntax_error("EOF while parsing a value"));
      if (text_[pos_] != word[k]) return std::unexpected(syntax_error_here("expected ident"));
      ++pos_;
    }
    if (v < 0) return json(nullptr);
    return json(v == 1);
  }
  return std::unexpected(syntax_error_here("expected value"));
}

// Does not read containers: a brace or bracket ends in "expected value", so callers that accept
// them branch on those bytes first.
BodyResult<json> JsonCursor::parse_scalar() {
  int c = peek();
  if (c < 0) return std::unexpected(syntax_error("EOF while parsing a value"));
  if (c == '"') {
    auto s = parse_string();
    if (!s) return std::unexpected(s.error());
    return json(std::move(*s));
  }
  if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    return n->as_json();
  }
  if (c == 't' || c == 'f' || c == 'n') return parse_literal();
  return std::unexpected(syntax_error_here("expected value"));
}

// Reads the unwanted value in order to describe it, so a malformed scalar answers its own syntax
// error instead. Of a container only the opening bracket is consumed: "{" where a string belongs
// gives "invalid type: map, expected a string".
BodyFailure JsonCursor::invalid_type_here(std::string_view expected) {
  int c = peek();
  if (c == '{' || c == '[') {
    advance();
    return data_error(fmt::format("invalid type: {}, expected {}", c == '{' ? "map" : "sequence", expected));
  }
  auto v = parse_scalar();
  if (!v) return v.error();
  return data_error(fmt::format("invalid type: {}, expected {}", describe_value(*v), expected));
}

// Checks the syntax of a value without keeping it. `open` holds the unclosed brackets, innermost
// last; the outer loop reads the start of a value, the inner one what comes after it. For
// {"a":[1]} it grows to "{[" and the two closing brackets empty it again. The depth limit is not
// applied here.
BodyStatus JsonCursor::skip_value() {
  // Iterative, so that skipped members of any depth cannot exhaust the stack.
  std::vector<char> open;
  // Reads a key and its colon and leaves the cursor before the value. It is needed after an
  // opening brace and after each comma in an object.
  auto member_key = [&]() -> BodyStatus {
    int k = peek();
    if (k < 0) return std::unexpected(syntax_error("EOF while parsing an object"));
    if (k != '"') return std::unexpected(syntax_error_here("key must be a string"));
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    return expect_colon();
  };
  for (;;) {
    int c = peek();
    if (c == '{') {
      advance();
      // An empty container is a finished value, so it is not pushed and goes straight on to the
      // inner loop.
      if (peek() == '}') {
        advance();
      } else {
        open.push_back('{');
        if (auto k = member_key(); !k) return k;
        continue;
      }
    } else if (c == '[') {
      advance();
      if (peek() == ']') {
        advance();
      } else {
        open.push_back('[');
        continue;
      }
    } else {
      auto v = parse_scalar();
      if (!v) return std::unexpected(v.error());
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      // This test comes before the next peek because whatever follows the skipped value belongs to
      // the caller.
      if (open.empty()) return {};
      int n = peek();
      bool in_array = open.back() == '[';
      char close = in_array ? ']' : '}';
      if (n == close) {
        advance();
        open.pop_back();
        // The container just closed is itself a value of the one around it, so the same checks run
        // again one level up.
        continue;
      }
      if (n == ',') {
        advance();
        if (peek() == close) return std::unexpected(syntax_error_here("trailing comma"));
        if (!in_array)
          if (auto k = member_key(); !k) return k;
        break;
      }
      if (n < 0) return std::unexpected(syntax_error(in_array ? "EOF while parsing a list" : "EOF while parsing an object"));
      return std::unexpected(syntax_error_here(in_array ? "expected `,` or `]`" : "expected `,` or `}`"));
    }
  }
}

// Nested values recurse through read_sequence and read_members, whose enter() calls keep the
// recursion within the depth limit.
BodyResult<json> JsonCursor::parse_any() {
  int c = peek();
  if (c == '[') {
    json arr = json::array();
    auto st = read_sequence(*this, [&](JsonCursor& cc) -> BodyStatus {
      auto v = cc.parse_any();
      if (!v) return std::unexpected(v.error());
      arr.push_back(std::move(*v));
      return {};
    });
    if (!st) return std::unexpected(st.error());
    return arr;
  }
  if (c != '{') return parse_scalar();
  json obj = json::object();
  auto st = read_members([&](const std::string& key) -> BodyStatus {
    auto v = parse_any();
    if (!v) return std::unexpected(v.error());
    // A repeated key replaces the earlier value: {"a":1,"a":2} gives 2. read_record refuses such a
    // repeat for its own fields.
    obj[key] = std::move(*v);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return obj;
}

// The cursor must be on the opening brace. `member` gets each key with the cursor before its value
// and must consume that value.
BodyStatus JsonCursor::read_members(const std::function<BodyStatus(const std::string&)>& member) {
  advance();  // the opening brace
  if (auto d = enter(); !d) return d;
  if (peek() == '}') {
    advance();
    leave();
    return {};
  }
  for (;;) {
    int k = peek();
    if (k < 0) return std::unexpected(syntax_error("EOF while parsing an object"));
    if (k != '"') return std::unexpected(syntax_error_here("key must be a string"));
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    if (auto colon = expect_colon(); !colon) return colon;
    push_member(*key);
    // On failure the name stays on the path, which is harmless because the failure already holds
    // its own copy of the path text.
    if (auto st = member(*key); !st) return st;
    pop_path();
    int n = peek();
    if (n == ',') {
      advance();
      if (peek() == '}') return std::unexpected(syntax_error_here("trailing comma"));
      continue;
    }
    if (n == '}') {
      advance();
      break;
    }
    if (n < 0) return std::unexpected(syntax_error("EOF while parsing an object"));
    return std::unexpected(syntax_error_here("expected `,` or `}`"));
  }
  leave();
  return {};
}

BodyResult<std::string> read_string(JsonCursor& c) {
  int ch = c.peek();
  if (ch < 0) return std::unexpected(c.syntax_error("EOF while parsing a value"));
  if (ch == '"') return c.parse_string();
  return std::unexpected(c.invalid_type_here("a string"));
}

BodyResult<bool> read_bool(JsonCursor& c) {
  int ch = c.peek();
  if (ch < 0) return std::unexpected(c.syntax_error("EOF while parsing a value"));
  // Only `true` and `false` start with these letters, so the literal is a boolean. A null goes on
  // to the type error below.
  if (ch == 't' || ch == 'f') {
    auto lit = c.parse_literal();
    if (!lit) return std::unexpected(lit.error());
    return lit->get<bool>();
  }
  return std::unexpected(c.invalid_type_here("a boolean"));
}

namespace {

// `expected` is the type name shown to the client when the value is not a number at all.
BodyResult<JsonNumber> read_number(JsonCursor& c, std::string_view expected) {
  int ch = c.peek();
  if (ch < 0) return std::unexpected(c.syntax_error("EOF while parsing a value"));
  if (ch == '-' || is_digit(ch)) return c.parse_number();
  return std::unexpected(c.invalid_type_here(expected));
}

}  // namespace

BodyResult<double> read_f64(JsonCursor& c) {
  auto n = read_number(c, "f64");
  if (!n) return std::unexpected(n.error());
  return n->as_double();
}

BodyResult<float> read_f32(JsonCursor& c) {
  auto n = read_number(c, "f32");
  if (!n) return std::unexpected(n.error());
  return static_cast<float>(n->as_double());
}

// Accepts only numbers read as unsigned integers. 3.0 is refused even though it is whole, as is an
// integer above the 64-bit range, because both were read as floating; "-0" passes as 0.
BodyResult<std::uint64_t> read_usize(JsonCursor& c) {
  auto n = read_number(c, "usize");
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case JsonNumber::Kind::unsigned_int:
      return n->u;
    case JsonNumber::Kind::negative_int:
      return std::unexpected(c.data_error(fmt::format("invalid value: integer `{}`, expected usize", n->i)));
    case JsonNumber::Kind::floating:
      return std::unexpected(
          c.data_error(fmt::format("invalid type: {}, expected usize", describe_value(json(n->f)))));
  }
  return n->u;
}

BodyResult<json> read_any(JsonCursor& c) { return c.parse_any(); }

// `element` is called with the cursor before each value. The index is on the path during the call,
// so a failure in the third element is reported under [2].
BodyStatus read_sequence(JsonCursor& c, const std::function<BodyStatus(JsonCursor&)>& element) {
  int ch = c.peek();
  if (ch < 0) return std::unexpected(c.syntax_error("EOF while parsing a value"));
  if (ch != '[') return std::unexpected(c.invalid_type_here("a sequence"));
  c.advance();
  if (auto d = c.enter(); !d) return d;
  if (c.peek() == ']') {
    c.advance();
    c.leave();
    return {};
  }
  for (std::size_t index = 0;; ++index) {
    c.push_index(index);
    if (auto st = element(c); !st) return st;
    c.pop_path();
    int n = c.peek();
    if (n == ',') {
      c.advance();
      if (c.peek() == ']') return std::unexpected(c.syntax_error_here("trailing comma"));
      continue;
    }
    if (n == ']') {
      c.advance();
      break;
    }
    if (n < 0) return std::unexpected(c.syntax_error("EOF while parsing a list"));
    return std::unexpected(c.syntax_error_here("expected `,` or `]`"));
  }
  c.leave();
  return {};
}

// Accepts a record in two forms: an object with its members in any order, or an array whose
// elements fill the fields in the order of the rules. Each rule's `read` consumes the value of its
// field.
BodyStatus read_record(JsonCursor& c, std::string_view struct_name, std::initializer_list<FieldRule> fields) {
  const std::vector<FieldRule> rules(fields);
  int ch = c.peek();
  if (ch < 0) return std::unexpected(c.syntax_error("EOF while parsing a value"));
  if (ch == '[') {
    c.advance();
    if (auto d = c.enter(); !d) return d;
    std::size_t given = 0;
    bool ended = false;
    if (c.peek() == ']') {
      c.advance();
      ended = true;
    }
    while (!ended && given < rules.size()) {
      c.push_index(given);
      if (auto st = rules[given].read(c); !st) return st;
      c.pop_path();
      ++given;
      int n = c.peek();
      if (n == ',') {
        c.advance();
        if (c.peek() == ']') return std::unexpected(c.syntax_error_here("trailing comma"));
        // More elements than fields: the array goes on past the record.
        if (given == rules.size()) return std::unexpected(c.syntax_error_here("trailing characters"));
        continue;
      }
      if (n == ']') {
        c.advance();
        ended = true;
        break;
      }
      if (n < 0) return std::unexpected(c.syntax_error("EOF while parsing a list"));
      return std::unexpected(c.syntax_error_here("expected `,` or `]`"));
    }
    // A short array is accepted when the fields it leaves out are optional. With two required
    // fields, [1] answers "invalid length 1, expected struct ... with 2 elements".
    for (std::size_t i = given; i < rules.size(); ++i)
      if (rules[i].required)
        return std::unexpected(c.data_error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                        given, struct_name, rules.size())));
    c.leave();
    return {};
  }
  if (ch != '{') return std::unexpected(c.invalid_type_here(fmt::format("struct {}", struct_name)));
  std::vector<bool> seen(rules.size(), false);
  auto st = c.read_members([&](const std::string& key) -> BodyStatus {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const FieldRule& r) { return r.name == key; });
    // Unknown members are ignored, but their syntax is still checked.
    if (it == rules.end()) return c.skip_value();
    auto idx = static_cast<std::size_t>(it - rules.begin());
    if (seen[idx]) {
      c.pop_path();  // reported at the record, not at the member
      // read_members returns at once on this failure, so the segment removed above is not popped a
      // second time.
      return std::unexpected(c.data_error(duplicate_field(key)));
    }
    seen[idx] = true;
    return it->read(c);
  });
  if (!st) return st;
  // Runs after the closing brace, so a missing field is reported at the end of the record, and the
  // first one in rule order is named. The reader of an absent optional field is not called, so its
  // target is left as it was.
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i].required && !seen[i]) return std::unexpected(c.data_error(missing_field(rules[i].name)));
  return {};
}

// Decides by the media type alone, ignoring case and parameters: "Application/JSON; charset=utf-8"
// and "application/problem+json" pass, "text/json" does not.
bool is_json_content_type(std::string_view value) {
  // A byte outside tab and printable ASCII refuses the whole value, even when it stands in a
  // parameter.
  for (char ch : value) {
    auto u = static_cast<unsigned char>(ch);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  std::string_view essence = value.substr(0, value.find(';'));
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  essence = trim(essence);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type(essence.substr(0, slash));
  std::string subtype(essence.substr(slash + 1));
  type = ascii_lowercase(type);
  subtype = ascii_lowercase(subtype);
  // Both halves must be non-empty and made of HTTP token characters. In "application/json/x" the
  // subtype would be "json/x", and its slash is refused here.
  auto token = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
  };
  if (!token(type) || !token(subtype)) return false;
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

http::Response unsupported_media_type() {
  return http::text_response(http::bhttp::status::unsupported_media_type, plain_text,
                             "Expected request with `Content-Type: application/json`");
}

http::Response body_read_refusal(const std::string& failure) {
  // The size limit is recognised by comparing the error text, so that text must stay the shared
  // constant.
  auto status = failure == http::body_limit_exceeded ? http::bhttp::status::payload_too_large
                                                     : http::bhttp::status::bad_request;
  return http::text_response(status, plain_text, fmt::format("Failed to buffer the request body: {}", failure));
}

http::Response body_parse_refusal(const BodyFailure& failure) {
  // Text that is not valid JSON answers 400, JSON that does not fit the target 422. Since reading
  // stops at the first failure, a 422 does not mean that the rest of the body was checked.
  if (failure.syntax)
    return http::text_response(http::bhttp::status::bad_request, plain_text,
                               fmt::format("Failed to parse the request body as JSON: {}", failure.detail()));
  return http::text_response(http::bhttp::status::unprocessable_entity, plain_text,
                             fmt::format("Failed to deserialize the JSON body into the target type: {}",
                                         failure.detail()));
}

}  // namespace tovimar::api
