#pragma once
// Read-only views of what the faces and places passes found: GET /v1/people,
// GET /v1/people/{id}/clips and GET /v1/places, each answering an object with
// one list member.
#include <memory>

#include "api/services.hpp"
#include "net/router.hpp"

namespace tovimar::api {

void add_people_places_routes(http::Router& router, std::shared_ptr<const ApiServices> services);

}  // namespace tovimar::api
