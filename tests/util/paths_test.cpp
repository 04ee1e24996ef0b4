/*
 * Checks path_is_under against a table of path and folder pairs, covering whole-component
 * matching, trailing slashes and dot components.
 */
#include "util/paths.hpp"

#include <gtest/gtest.h>

namespace tovimar {
namespace {

TEST(Paths, PathIsUnderComparesWholeComponents) {
  // A plain prefix comparison would fail here: "/a/bc" begins with "/a/b" but is its sibling.
  // Likewise "/a/b/../c/d.mp4" begins with the folder's text, yet it resolves to "/a/c/d.mp4",
  // which is outside.
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  } cases[] = {
      {"/Users/me/Movies/a.mp4", "/Users/me/Movies", true},
      {"/Users/me/Movies/x/b.jpg", "/Users/me/Movies", true},
      {"/Users/me/Movies", "/Users/me/Movies", true},  // the folder itself counts
      {"/Users/me/Movies2/c.mp4", "/Users/me/Movies", false},
      {"/Users/me/Movies/a.mp4", "/Users/me/Movies/", true},
      {"/Users/me/Movies/", "/Users/me/Movies", true},
      {"/Users/me", "/Users/me/Movies", false},
      {"/a/bc", "/a/b", false},
      // ".." is resolved lexically before comparing: climbing out is not inside.
      {"/a/b/../c/d.mp4", "/a/b", false},
      {"/a/b/../../etc/passwd", "/a/b", false},
      {"/a/c/../b/d.mp4", "/a/b", true},
      {"/a/b/./d.mp4", "/a/./b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace tovimar
