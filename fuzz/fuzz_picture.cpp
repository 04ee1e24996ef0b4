// JPEG and PNG pictures as the decoder reads them from outside files, re-encoded
// when they decode. The size limit keeps each input's pixels within the memory limit.
#include <cstdint>
#include <span>

#include "media/picture_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto picture = tovimar::decode_picture(std::span(data, size), 1u << 22);
  if (picture) {
    (void)tovimar::encode_jpeg(*picture, 75);
    (void)tovimar::encode_png(*picture);
  }
  return 0;
}
