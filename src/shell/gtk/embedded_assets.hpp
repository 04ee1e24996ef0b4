#pragma once
// The interface's files, brotli-compressed at build time and compiled in.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovimar {

struct EmbeddedAsset {
  const char* key;           // "/index.html"
  const char* content_type;  // "text/html; charset=utf-8"
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t original_size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

struct AssetContent {
  std::string content_type;
  std::string bytes;
};

// Looks up an asset by key and decompresses it; nothing when there is no such asset.
std::optional<AssetContent> load_embedded_asset(std::string_view key);

}  // namespace tovimar
