#pragma once
// SHA-256 digests as 64 lowercase hexadecimal digits.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovimar {

std::string sha256_hex(std::string_view bytes);

// Reads the file from the start in 8192-byte pieces; a failure gives the file system's error text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace tovimar
