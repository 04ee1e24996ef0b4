/*
 * Reads a search request's JSON record into a required query and an optional limit, passing on the
 * reader's error when the record does not fit.
 */
#include "api/search_body.hpp"

namespace tovimar::api {

BodyResult<SearchBody> read_search_body(JsonCursor& c) {
  SearchBody b;
  auto st = read_record(c, "SearchBody",
                        {
                            {"query", true, [&](JsonCursor& c) { return assign(b.query, read_string(c)); }},
                            {"limit", false, [&](JsonCursor& c) { return assign(b.limit, read_optional(c, read_usize)); }},
                        });
  if (!st) return std::unexpected(st.error());
  return b;
}

}  // namespace tovimar::api
