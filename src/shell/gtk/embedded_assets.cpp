/*
 * Finds a compiled-in interface file by its exact key and unpacks it into memory, returning
 * nothing when the key is unknown or the data does not decompress to its recorded size.
 */
#include "shell/gtk/embedded_assets.hpp"

#include <brotli/decode.h>

namespace tovimar {

std::optional<AssetContent> load_embedded_asset(std::string_view key) {
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& a = kEmbeddedAssets[i];
    if (key != a.key) continue;
    std::string out(a.original_size, '\0');
    // Goes in as the room available and comes back as the bytes written, so a stream that is
    // shorter than recorded is caught below.
    std::size_t decoded = out.size();
    if (BrotliDecoderDecompress(a.size, a.data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != a.original_size)
      return std::nullopt;
    return AssetContent{a.content_type, std::move(out)};
  }
  return std::nullopt;
}

}  // namespace tovimar
