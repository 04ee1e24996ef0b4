#pragma once
// The body of the sharing login: {"code": text} (or [code]); other members are ignored.
#include <string>

#include "api/body.hpp"

namespace tovimar::share {

api::BodyResult<std::string> read_login_body(api::JsonCursor& c);

}  // namespace tovimar::share
