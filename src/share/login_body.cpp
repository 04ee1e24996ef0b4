/*
 * Reads the login request's body into the access code the guest typed, passing a failed read on as
 * its error.
 */
#include "share/login_body.hpp"

namespace tovimar::share {

api::BodyResult<std::string> read_login_body(api::JsonCursor& c) {
  std::string code;
  // The callback writes into the local code while the record is being read, so the value counts
  // only after the status check.
  auto st = api::read_record(
      c, "LoginBody",
      {api::FieldRule{"code", true, [&](api::JsonCursor& cc) { return api::assign(code, api::read_string(cc)); }}});
  if (!st) return std::unexpected(st.error());
  return code;
}

}  // namespace tovimar::share
