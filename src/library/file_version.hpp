#pragma once
// The key of one version of a file: SipHash-1-3 with both keys zero over the
// path text's UTF-8 bytes and one 0xFF byte, then, when the file's metadata can
// be read, its modification time in whole seconds since 1970 (when it is known
// and not earlier) and its size, each as an unsigned 64-bit little-endian
// integer. A file rewritten in place gets a new key unless it keeps both its
// size and its modification second. Names result caches of derived media.
#include <cstdint>
#include <string>
#include <string_view>

namespace tovimar {

std::uint64_t file_version_key(std::string_view path_text);
// The key as 16 lowercase hexadecimal digits.
std::string file_version_hash(std::string_view path_text);

}  // namespace tovimar
