#pragma once
// POST /v1/search: the library search for programs of the user.
#include <cstdint>
#include <memory>

#include "net/router.hpp"
#include "search/library_search.hpp"

namespace tovimar::api {

// Hits answered when the body gives no limit.
inline constexpr std::uint64_t api_search_default_limit = 10;

// Adds the route; `services` stays shared by every request.
void add_search_routes(http::Router& router, std::shared_ptr<const LibrarySearchServices> services);

}  // namespace tovimar::api
