#pragma once
// Colour names: the dominant colours of a picture by k-means on a 48 x 48
// copy, hex colour texts, and the palette name of a colour.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovimar {

struct PaletteColor {
  std::string_view name;
  std::string_view hex;
};

// The palette in its order, which is the order of colour groups.
inline constexpr std::array<PaletteColor, 11> PALETTE = {{{"Red", "#e5484d"},
                                                          {"Orange", "#f76b15"},
                                                          {"Yellow", "#ffc53d"},
                                                          {"Green", "#46a758"},
                                                          {"Teal", "#12a594"},
                                                          {"Blue", "#3b82f6"},
                                                          {"Purple", "#8b5cf6"},
                                                          {"Pink", "#e93d82"},
                                                          {"Black", "#26262b"},
                                                          {"Gray", "#9aa0a6"},
                                                          {"White", "#f2f2f5"}}};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Up to `k` measured colours of the picture as "#rrggbb", largest cluster
// first; empty when the file is missing, not a JPEG or PNG by its name, or
// cannot be decoded. Deterministic: the same file always gives the same list.
std::vector<std::string> dominant_colors(const std::filesystem::path& image, std::size_t k);

// "#rrggbb" (any number of leading "#", digits in either case), or nothing.
std::optional<Rgb> parse_hex_color(std::string_view text);

// The palette entry that names the colour.
const PaletteColor& color_name(Rgb color);

// The position of a palette entry (PALETTE.size() for a name not in it).
std::size_t palette_order(std::string_view name);

}  // namespace tovimar
