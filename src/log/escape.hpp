#pragma once
// Text from outside (file names, settings, peers' messages) put into a log record.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovimar {

// A record's text is cut to this many bytes (on a character boundary), with a note of what was cut.
inline constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;

// Line breaks and other control characters written as escapes (\n, \r, \t, \u001b),
// so a value can never start a log line of its own. Every log record passes through
// it; text that is already escaped comes out unchanged.
std::string escape_controls(std::string_view text);

}  // namespace tovimar
