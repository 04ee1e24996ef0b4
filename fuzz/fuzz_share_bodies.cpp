// The sharing server's JSON request bodies: the login and the search. The first
// byte picks the record; the rest is the body.
#include <cstdint>
#include <string_view>

#include "api/search_body.hpp"
#include "share/login_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto r = tovimar::api::parse_body(body, tovimar::share::read_login_body);
    if (!r) (void)tovimar::api::body_parse_refusal(r.error());
  } else {
    auto r = tovimar::api::parse_body(body, tovimar::api::read_search_body);
    if (!r) (void)tovimar::api::body_parse_refusal(r.error());
  }
  return 0;
}
