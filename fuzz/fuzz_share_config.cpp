// The sharing settings file (lan_share.json). What reads must survive being
// completed, written and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "share/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = tovimar::share::parse_share_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const auto completed = tovimar::share::normalize_share_config(*config);
  auto again = tovimar::share::parse_share_config(tovimar::share::share_config_text(completed));
  if (!again || !(*again == completed)) std::abort();
  return 0;
}
