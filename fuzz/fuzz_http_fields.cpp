// The header values the file sender reads: a `Range` against files of several
// sizes (the first two bytes pick one) and HTTP dates in their three forms.
#include <cstdint>
#include <string_view>

#include "net/file_sender.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t sizes[] = {0, 1, 100, 65536, UINT64_MAX / 2, UINT64_MAX};
  const std::uint64_t file_size = data[0] < 6 ? sizes[data[0]] : data[0] * 257ull + data[1];
  const std::string_view value(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto answer = tovimar::http::evaluate_range(value, file_size);
  if (answer.outcome == tovimar::http::RangeOutcome::one) {
    // A range that is kept lies inside the file (an empty file's is 0-0, sent as nothing).
    const auto& r = answer.range;
    if (file_size == 0 ? r.first != 0 || r.last != 0 : r.first > r.last || r.last >= file_size) __builtin_trap();
  }
  if (auto t = tovimar::http::parse_http_date(value)) {
    // A date read back from its own writing is the same date.
    auto again = tovimar::http::parse_http_date(tovimar::http::format_http_date(*t));
    if (!again || *again != *t) __builtin_trap();
  }
  return 0;
}
