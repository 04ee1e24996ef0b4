#pragma once
// Checks a file against a minisign signature (Ed25519, over the file itself or,
// for the hashed kind, over its BLAKE2b-512 digest) and the trusted comment's
// global signature.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// Standard Base64 (with padding) to bytes; nothing when the text is not Base64.
std::optional<std::string> decode_base64(std::string_view text);

// `public_key_text`: a minisign public-key file (comment line and key line) or the key line alone.
// `signature_text`: a minisign signature file (four lines).
Status verify_minisign(const fs::path& file, std::string_view signature_text, std::string_view public_key_text);

}  // namespace tovimar
