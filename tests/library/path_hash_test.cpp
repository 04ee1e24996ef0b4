#include <gtest/gtest.h>

#include "library/path_hash.hpp"

namespace tovimar {
namespace {

TEST(PathHash, SixteenLowercaseHexDigitsOfSipHash13) {
  // Reference values from an independent SipHash implementation (checked against
  // the published SipHash-2-4 vector with the round counts switched).
  const std::pair<const char*, const char*> cases[] = {
      {"", "30406ea523c53def"},
      {"/Users/a/Movies/clip.mp4", "e00b3245de98c288"},
      {"/home/u/视频/海边.mov", "5a45ea37fe360b58"},
      {"abcdefg", "2295ef44bd078ae9"},
      {"abc", "ef09e0f4895a251d"},
      {"/Users/me/Movies/clip.mp4", "e39c1b897b0df68b"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(path_hash(text), want) << text;
}

}  // namespace
}  // namespace tovimar
