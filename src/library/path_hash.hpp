#pragma once
// The key of a media path: SipHash-1-3 with both keys zero over the text's UTF-8
// bytes followed by one 0xFF byte, as 16 lowercase hexadecimal digits. It is the
// library's `video_id`, names frame images and face crops, keys the text-vector
// table and forms the path part of hit ids.
#include <cstdint>
#include <string>
#include <string_view>

namespace tovimar {

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
std::string path_hash(std::string_view text);

}  // namespace tovimar
