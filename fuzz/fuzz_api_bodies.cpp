// The local API's JSON request bodies: search, script-to-draft cut and export.
// The first byte picks the record; the rest is the body. A refused body must
// still make its plain-text answer.
#include <cstdint>
#include <string_view>

#include "api/draft.hpp"
#include "api/search_body.hpp"

namespace {

template <class F>
void read(std::string_view text, F reader) {
  auto r = tovimar::api::parse_body(text, reader);
  if (!r) (void)tovimar::api::body_parse_refusal(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: read(body, tovimar::api::read_search_body); break;
    case 1: read(body, tovimar::api::read_cut_body); break;
    case 2: read(body, tovimar::api::read_export_body); break;
    default: read(body, tovimar::api::read_draft); break;
  }
  return 0;
}
