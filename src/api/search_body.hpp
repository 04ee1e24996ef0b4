#pragma once
// The body of both servers' search routes: {"query": text, "limit": count or null}
// (or [query, limit]); other members are ignored.
#include <cstdint>
#include <optional>
#include <string>

#include "api/body.hpp"

namespace tovimar::api {

struct SearchBody {
  std::string query;
  std::optional<std::uint64_t> limit;  // absent or null: the route's default
};

BodyResult<SearchBody> read_search_body(JsonCursor& c);

}  // namespace tovimar::api
