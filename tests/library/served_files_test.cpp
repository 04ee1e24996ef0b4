// What the window's page may read: sources, the cache and granted paths, never the data folder.
#include <gtest/gtest.h>

#include "library/served_files.hpp"
#include "library/sources.hpp"
#include "platform/base_dirs.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

TEST(ServedFiles, WindowScopeAdmitsSourcesCacheAndGrantsButNeverTheDataFolder) {
  test::clear_app_dirs();
  const fs::path data = *ensure_data_dir();
  const fs::path cache = *cache_dir();
  const fs::path home = test::test_root() / "home";
  const fs::path picked = test::make_temp_dir("picked");
  const fs::path elsewhere = test::make_temp_dir("elsewhere");
  // The home folder as a source holds the data folder.
  ASSERT_TRUE(write_sources({home.string()}));
  ServedFiles served;
  served.grant(picked);
  served.grant(data / "voices");

  struct Case {
    const char* what;
    fs::path path;
    bool admitted;
  } cases[] = {
      {"a file in a source", home / "Videos" / "a.mp4", true},
      {"a thumbnail", cache / "thumbs" / "a.jpg", true},
      {"a granted folder's file", picked / "b.mov", true},
      {"the API token", data / "api.json", false},
      {"a granted folder inside the data folder", data / "voices" / "clone.wav", false},
      {"a file nowhere granted", elsewhere / "c.jpg", false},
      {"the system's files", "/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(served.in_window(c.path), c.admitted) << c.what;
  // The other scopes never take the grants.
  EXPECT_FALSE(served.in_sources_or_cache(picked / "b.mov"));
}

}  // namespace
}  // namespace tovimar
