#pragma once
// Pieces of hand-written compact JSON: the shortest decimal form of a float and
// a JSON string literal. Used where a file or an answer keeps its keys in a set
// order and its 32-bit floats in their own shortest form.
#include <string>
#include <string_view>

namespace tovimar {

// The shortest decimal of a 64-bit (or 32-bit) float: "3.0", "1e16", "1.5e-7";
// "null" when it is not finite.
std::string shortest_f64(double v);
std::string shortest_f32(float v);

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, everything else (non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view s);
// Appends "key": .
void append_json_key(std::string& out, std::string_view key);

}  // namespace tovimar
