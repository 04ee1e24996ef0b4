/*
 * Pins the accepted input shapes and the exact error texts of the JSON readers. Single values go
 * through read_json, records through RecordReader, and raw text through parse_json_text, which can
 * also look for repeated members. A failure comes back in the result with its message in error(),
 * so the tests compare strings and catch no exceptions.
 */
#include <gtest/gtest.h>

#include "util/json_records.hpp"

namespace tovimar {
namespace {

struct Case {
  const char* input;
  const char* expect;  // "" = reads fine
};

TEST(JsonRecords, ScalarMismatchTexts) {
  // A number of the right kind but out of range, such as 300 or -1, is an "invalid value";
  // anything else is an "invalid type". A float is refused even when it is whole, as 2.0 is.
  const Case u8_cases[] = {
      {"5", ""},
      {"\"5\"", "invalid type: string \"5\", expected u8"},
      {"300", "invalid value: integer `300`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"1.5", "invalid type: floating point `1.5`, expected u8"},
      {"2.0", "invalid type: floating point `2.0`, expected u8"},
      {"null", "invalid type: null, expected u8"},
      {"true", "invalid type: boolean `true`, expected u8"},
      {"[]", "invalid type: sequence, expected u8"},
      {"{}", "invalid type: map, expected u8"},
  };
  for (const auto& c : u8_cases) {
    auto r = read_json<std::uint8_t>(json::parse(c.input));
    // A good read becomes the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.expect) << c.input;
  }
  EXPECT_EQ(read_json<std::string>(json(3)).error(), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(read_json<bool>(json("x")).error(), "invalid type: string \"x\", expected a boolean");
  // The element's own error is passed up, without its index.
  EXPECT_EQ(read_json<std::vector<std::string>>(json::parse("[\"a\",1]")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_json<double>(json("1")).error(), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(*read_json<double>(json(3)), 3.0);
  EXPECT_FALSE(read_json<std::optional<int>>(json(nullptr))->has_value());
}

TEST(JsonRecords, RecordObjectAndPositionalForms) {
  auto read = [](const json& v) -> Result<std::pair<std::string, std::optional<std::string>>> {
    // The order of the names sets the positions in the array form: id is 0, name is 1.
    RecordReader r(v, "SaveProjectInput", {"id", "name", "data"});
    TRY_STATUS(r.check());
    auto id = TRY(r.required<std::optional<std::string>>("id"));
    auto name = TRY(r.required<std::string>("name"));
    return std::make_pair(name, id);
  };
  EXPECT_EQ(read(json::parse(R"({"name":"a","other":1})"))->first, "a");
  EXPECT_EQ(read(json::parse(R"({"id":"x"})")).error(), "missing field `name`");
  EXPECT_EQ(read(json::parse(R"(["x","b"])"))->first, "b");
  // The one element fills id, so name has none. The length named in the error is that of the
  // declared list, yet two elements passed above because data is not asked for.
  EXPECT_EQ(read(json::parse(R"(["x"])")).error(), "invalid length 1, expected struct SaveProjectInput with 3 elements");
  EXPECT_EQ(read(json("s")).error(), "invalid type: string \"s\", expected struct SaveProjectInput");
  EXPECT_EQ(read(json(7)).error(), "invalid type: integer `7`, expected struct SaveProjectInput");
}

TEST(JsonRecords, DuplicateMembersAreFoundInText) {
  EXPECT_EQ(parse_json_text(R"({"a":1,"a":2})", true).error(), "duplicate field `a`");
  EXPECT_EQ(parse_json_text(R"({"x":{"b":1,"b":2}})", true).error(), "duplicate field `b`");
  // Repeats count within one object only; nested objects and array elements may reuse a name.
  EXPECT_TRUE(parse_json_text(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", true).has_value());
  EXPECT_TRUE(parse_json_text(R"({"a":1,"a":2})", false).has_value());
  EXPECT_FALSE(parse_json_text("{", false).has_value());
}

}  // namespace
}  // namespace tovimar
