/*
 * Checks the folder scan, which lists media files with their size, length and thumbnail, and the
 * probe cache, which saves it from running ffprobe again on unchanged files. The fixture puts a
 * counting script ahead of the real ffprobe on PATH, so a cache hit shows as a count that does not
 * grow. The count runs on through a whole test, so an extra scan in the middle shifts the numbers
 * expected after it. Size texts and the cache's file format are checked without any folder.
 */
#include "index/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/app.hpp"
#include "library/path_hash.hpp"
#include "library/pending_imports.hpp"
#include "library/sources.hpp"
#include "platform/base_dirs.hpp"
#include "media/probe_cache.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

TEST(Scan, HumanSizes) {
  // Below 1048576 bytes the size is in whole units of 1024, rounded: 1600 / 1024 is about 1.56 and
  // gives 2 KB. One byte short of a megabyte therefore reads 1024 KB, not 1.0 MB. Larger units
  // have one decimal.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 KB"},          {1600, "2 KB"},          {1048575, "1024 KB"},
      {1048576, "1.0 MB"},  {5242880, "5.0 MB"},     {3221225472ull, "3.0 GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(human_size(bytes), want) << bytes;
}

TEST(Scan, ProbeCacheFileFormat) {
  ProbeMap map{{"/m/a.mp4", {1700000000.25, 1234, 64, 48, 10.5}}, {"/m/b.jpg", {1.0, 5, 400, 300, std::nullopt}}};
  std::string text = probe_cache_json(map);
  // The text is compared whole, so the key order, the 1.0 of a whole-number time and the null for
  // a missing length all belong to the format.
  EXPECT_EQ(text,
            R"({"/m/a.mp4":{"mtime":1700000000.25,"size":1234,"w":64,"h":48,"dur":10.5},)"
            R"("/m/b.jpg":{"mtime":1.0,"size":5,"w":400,"h":300,"dur":null}})");
  EXPECT_EQ(parse_probe_cache(text), map);
  // Reading is more lenient than writing: an unknown key is passed over, a missing dur means no
  // length, and mtime may be a whole number.
  EXPECT_EQ(parse_probe_cache(R"({"/x":{"mtime":1,"size":2,"w":3,"h":4,"extra":true}})")->at("/x").dur, std::nullopt);
  // One bad entry refuses the whole text. In turn: no mtime, a negative size, a fractional width,
  // a length given as text, an array at the top level, and text that breaks off.
  for (const char* bad : {R"({"/x":{"size":2,"w":3,"h":4}})", R"({"/x":{"mtime":1,"size":-2,"w":3,"h":4}})",
                          R"({"/x":{"mtime":1,"size":2,"w":3.5,"h":4}})", R"({"/x":{"mtime":1,"size":2,"w":3,"h":4,"dur":"1"}})",
                          R"([])", "{"})
    EXPECT_FALSE(parse_probe_cache(bad)) << bad;
}

// Counts the probes: a stand-in ffprobe on PATH that notes each run and hands over to the real one.
class ScanFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    bin_ = test::make_temp_dir("bin");
    count_ = bin_ / "probes";
    // Each run adds one line to the count file. The exec then replaces the shell with the real
    // ffprobe, so output and exit status are the real ones. The full path is needed, since a
    // search by name would find this script again.
    test::write_text(bin_ / "ffprobe", "#!/bin/sh\necho x >> '" + count_.string() + "'\nexec /usr/bin/ffprobe \"$@\"\n");
    // Without execute permission the search along PATH would pass over the script, and probes
    // would go uncounted.
    fs::permissions(bin_ / "ffprobe", fs::perms::owner_all);
    // Put in front, the new folder also wins over those that earlier tests in the same process
    // added.
    std::string path = bin_.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
  // The count file first appears with the first probe, so a missing file means none yet.
  std::size_t probes() {
    if (!fs::exists(count_)) return 0;
    auto text = test::read_text(count_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path bin_, count_;
};

TEST_F(ScanFolder, ListsMediaItemsAndReusesProbes) {
  auto lib = test::make_temp_dir("library");
  auto other = test::make_temp_dir("other");
  test::make_colour_clip(lib / "a.MP4", {{"red", 2}});
  test::make_still(lib / "b.jpeg", 400, 300);
  test::write_text(lib / "c.txt", "notes");
  fs::copy_file(lib / "a.MP4", lib / ".hidden.mov");
  fs::create_directories(lib / "sub");
  fs::copy_file(lib / "a.MP4", lib / "sub" / "B.mp4");
  fs::create_symlink(lib / "b.jpeg", lib / "link.jpg");           // links are not followed
  test::write_text(lib / "broken.mp4", "not a clip");              // counted, then left out
  fs::copy_file(lib / "b.jpeg", lib / "excluded.jpg");
  // Exclusion goes by full path and comes before the counting: the file is missing from the total
  // of 5 below and is never probed.
  ASSERT_TRUE(add_excluded({(lib / "excluded.jpg").string()}));
  // A second folder, scanned first, to show that scans of lib leave its cache entries alone.
  test::make_still(other / "o.png", 32, 32);

  HeadlessShell shell;
  App app(shell);
  // A pointer, so that the scan lambda can be turned to another cache further down.
  ProbeCache* cache = &app.state().probes;
  auto scan = [&](const fs::path& folder) { return scan_folder(app.event_sink(), *cache, folder); };
  ASSERT_TRUE(scan(other));
  auto items = scan(lib);
  ASSERT_TRUE(items) << items.error();

  std::vector<std::string> names;
  for (const auto& it : *items) names.push_back(it.name);
  // Sorted by name in byte order, whatever subfolder a file is in: the dot comes before capitals,
  // and capitals before small letters. The indexes 2 and 3 used below depend on this.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.mov", "B.mp4", "a.MP4", "b.jpeg"}));
  const MediaItem& clip = (*items)[2];
  EXPECT_EQ(clip.kind, "clip");
  // The extension in capitals, so b.jpeg gives JPEG and not JPG.
  EXPECT_EQ(clip.format, "MP4");
  EXPECT_EQ(clip.path, (lib / "a.MP4").string());
  EXPECT_EQ(clip.id, path_hash(clip.path));
  EXPECT_EQ(clip.w, 64u);
  EXPECT_EQ(clip.h, 48u);
  ASSERT_TRUE(clip.dur);
  EXPECT_NEAR(*clip.dur, 2.0, 0.1);
  EXPECT_DOUBLE_EQ(clip.ratio, 64.0 / 48.0);
  EXPECT_EQ(clip.thumb, (*cache_dir() / "thumbs" / (clip.id + ".jpg")).string());
  const MediaItem& still = (*items)[3];
  EXPECT_EQ(still.kind, "image");
  EXPECT_EQ(still.format, "JPEG");
  EXPECT_EQ(still.w, 400u);
  // file_size throws if the file does not exist, so a thumbnail that was never made fails here as
  // well.
  for (const auto& it : *items) EXPECT_TRUE(fs::file_size(it.thumb) > 0) << it.name;

  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // change of order.
  auto json = nlohmann::ordered_json::parse(write_media_items_json(clip));
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "kind", "dur", "w", "h", "size", "format", "ratio", "thumb"}));
  EXPECT_TRUE(nlohmann::json::parse(write_media_items_json(still))["dur"].is_null());

  auto events = shell.events_named("scan-progress");
  ASSERT_FALSE(events.empty());
  // Four items are listed but five files are done, because the broken clip counts towards
  // progress.
  EXPECT_EQ(events.back().payload, (nlohmann::json{{"done", 5}, {"total", 5}}));
  EXPECT_EQ(read_pending_imports().at(lib.string()), PendingStage::index);

  // A second scan of the unchanged folder probes nothing.
  std::size_t first = probes();
  EXPECT_EQ(first, 6u);  // o.png, then the five media files of the library
  auto again = scan(lib);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(probes(), first + 1);  // only the broken file, which has no cache entry

  // The cache survives the process: a fresh load from the file also hits.
  ProbeCache reloaded;
  cache = &reloaded;
  ASSERT_TRUE(scan(lib));
  // The broken clip again; the four good files are found in the loaded cache.
  EXPECT_EQ(probes(), first + 2);

  // Modification time moved by 0.4 s: still a hit; by 0.6 s: probed again.
  auto moved = [&](double by) {
    auto p = lib / "b.jpeg";
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::duration_cast<fs::file_time_type::duration>(
                                                         std::chrono::duration<double>(by)));
  };
  moved(0.4);
  ASSERT_TRUE(scan(lib));
  EXPECT_EQ(probes(), first + 3);
  // The file is now 1.0 s past the time first probed. Even measured from the last scan, the 0.6 s
  // is too much for a hit.
  moved(0.6);
  ASSERT_TRUE(scan(lib));
  // Two more probes: the broken clip, as in each scan, and b.jpeg.
  EXPECT_EQ(probes(), first + 5);

  // A deleted file leaves the cache file; the other folder's entries stay.
  fs::remove(lib / "sub" / "B.mp4");
  ASSERT_TRUE(scan(lib));
  // Read from disk and not from the cache in memory, because the removal must reach the file.
  auto cached = parse_probe_cache(test::read_text(*probe_cache_path()));
  ASSERT_TRUE(cached);
  EXPECT_FALSE(cached->contains((lib / "sub" / "B.mp4").string()));
  EXPECT_TRUE(cached->contains((lib / "a.MP4").string()));
  EXPECT_TRUE(cached->contains((other / "o.png").string()));
  // A failed probe leaves no entry, which is why each scan above cost one probe more.
  EXPECT_FALSE(cached->contains((lib / "broken.mp4").string()));
}

TEST_F(ScanFolder, ProgressOnlyMovesForward) {
  auto lib = test::make_temp_dir("many");
  test::make_still(lib / "p00.jpg", 32, 24);
  for (int i = 1; i < 20; ++i) fs::copy_file(lib / "p00.jpg", lib / fmt::format("p{:02}.jpg", i));
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  std::mutex m;
  ProbeCache probes;
  auto items = scan_folder(probes, lib, [&](std::size_t done, std::size_t total) {
    // The lock allows the scan to report from more than one thread.
    std::lock_guard l(m);
    seen.emplace_back(done, total);
  });
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 20u);
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  for (const auto& [done, total] : seen) {
    EXPECT_EQ(total, 20u);
    // Progress comes at multiples of eight and at the end, so with 20 files done can be 0, 8, 16
    // or 20.
    EXPECT_TRUE(done % 8 == 0 || done == 20) << done;
  }
  EXPECT_EQ(seen.back().first, 20u);
  // The full count is reported twice at the end, so the check above has to accept equal
  // neighbours.
  EXPECT_EQ(seen[seen.size() - 2].first, 20u);
}

TEST_F(ScanFolder, RefusesWhatIsNotAFolder) {
  auto dir = test::make_temp_dir("notdir");
  test::write_text(dir / "file.mp4", "x");
  ProbeCache probes;
  // A media extension does not help a plain file: it gets the same answer as a path that does not
  // exist.
  for (const fs::path& p : {dir / "file.mp4", dir / "missing"}) {
    auto r = scan_folder(probes, p, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "不是有效目录: " + p.string());
  }
  // A refused scan leaves no mark, unlike index_folder, which marks even a folder that does not
  // exist.
  EXPECT_TRUE(read_pending_imports().empty());
}

}  // namespace
}  // namespace tovimar
