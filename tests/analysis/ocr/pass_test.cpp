// The on-screen-text pass over a real store: thumbnails made by the test, tiny
// text models, rows in `ocr`, `ocr-progress` events; the start-up fetch of the
// models from a loopback model server; and the real models reading a word that
// ffmpeg drew.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "analysis/ocr/ocr_pass.hpp"
#include "analysis/passes.hpp"
#include "app/app.hpp"
#include "app/pass_services.hpp"
#include "inference/catalog.hpp"
#include "library/library_table.hpp"
#include "library/store_access.hpp"
#include "log/log.hpp"
#include "support/model_server.hpp"
#include "analysis/ocr/ocr_fixture.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/store.hpp"
#include "support/library_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"
#include "util/sha256.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::black;
using test::blue;

// One library row to seed. `thumb` is the full path of the thumbnail file, and it is also the key
// under which the tests look up what was read, so two frames should not share one.
struct Frame {
  std::string path;
  double t = 0;
  std::string thumb;
  double mtime = 100;
};

// Writes the rows straight into the store, with no import step, and has to run before the pass
// that should see them. The ASSERT macros leave this helper alone: after a failed seed the test is
// marked as failed but its body goes on. The width 3 appears in the table schema, the batch and
// each row's vector, and the three must agree.
void seed_library(App& app, const std::vector<Frame>& frames) {
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn) << conn.error();
  auto library = conn->store->create_table("library", library_schema(3));
  ASSERT_TRUE(library) << library.error();
  std::vector<LibraryRow> rows;
  for (const auto& f : frames) {
    // Path fields are derived from the video path: "/media/b.mp4" gives the name "b" and the
    // source root "/media". All rows share one video id and one vector, as the tests tell frames
    // apart by thumbnail.
    LibraryRow row;
    row.video_id = "v";
    row.path = f.path;
    row.name = fs::path(f.path).stem().string();
    row.kind = "clip";
    row.t = f.t;
    row.thumb = f.thumb;
    row.source_root = fs::path(f.path).parent_path().string();
    row.mtime = f.mtime;
    row.vector = {1, 0, 0};
    rows.push_back(std::move(row));
  }
  auto batch = build_library_batch(library_schema(3), rows, 3);
  ASSERT_TRUE(batch) << batch.error();
  auto appended = library->append(*batch);
  ASSERT_TRUE(appended) << appended.error();
}

// Keyed by thumbnail path, so the expectations do not depend on the order in which the pass wrote
// its rows.
std::map<std::string, std::string> ocr_texts_by_thumb(App& app) {
  return test::texts_by_thumb(app, [](const StoreConnection& c) { return open_ocr_table(c); });
}

// Opening gives two answers: the outer one says whether the open worked, the inner one whether
// there is a table. Both must hold for true.
bool has_ocr_table(App& app) {
  auto conn = app.state().store.connect_blocking();
  auto table = open_ocr_table(*conn);
  return table && *table;
}

// The shell keeps events for the whole test, so after a second run the list still starts with
// those of the first. Expectations on later runs therefore count from the beginning.
std::vector<nlohmann::json> ocr_events(HeadlessShell& shell) {
  return shell.payloads_named("ocr-progress");
}

nlohmann::json progress(std::size_t done, std::size_t total) { return {{"done", done}, {"total", total}}; }

// `shell` is declared before `app` because the app is built on it and must be destroyed first.
// Both exist before SetUp runs, so the app folders are cleared after the app is constructed and
// before a test body touches the store.
class OcrPass : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    thumbs = test::make_temp_dir("thumbs");
  }

  // Runs the pass once and hands back its result. The test thread blocks in get(), so the
  // coroutine has to be driven by the app's own threads. Blocking also keeps the local `services`
  // alive until the run is over.
  Status run_pass() {
    PassServices services = pass_services(app);
    return boost::asio::co_spawn(app.executor(), ocr_pass_run(services), boost::asio::use_future).get();
  }

  // Draws a 160x90 thumbnail. A rectangle is x, y, width, height and colour, and the tiny models
  // turn the colour into a letter: the tests expect a black bar to read as "A" and a blue one as
  // "B".
  std::string thumb(const std::string& name, const std::vector<test::Rect>& rects) {
    return test::write_picture(thumbs / name, 160, 90, rects).string();
  }

  HeadlessShell shell;
  App app{shell};
  fs::path thumbs;
};

TEST_F(OcrPass, ReadsEveryFrameOnceInChunksOf32) {
  test::install_tiny_ocr_models();
  const std::string a = thumb("a.png", {{20, 30, 50, 12, black}});
  const std::string ab = thumb("ab.png", {{20, 30, 50, 12, black}, {90, 32, 50, 12, blue}});
  const std::string none = thumb("none.png", {});
  const std::string broken = (thumbs / "broken.jpg").string();
  test::write_text(broken, "not a picture");

  // 70 frames of two files: frame 0 of each has two words, frame 1 none, frame 2 is unreadable.
  std::vector<Frame> frames;
  for (const std::string file : {"/media/b.mp4", "/media/a.mp4"})
    for (int i = 0; i < 35; ++i) {
      // The unreadable picture keeps its .jpg name, while the others are PNG files.
      const std::string shown = i == 0 ? ab : i == 1 ? none : i == 2 ? broken : a;
      // Every frame gets its own copy, such as b-0.png for frame 0 of /media/b.mp4 and b-2.jpg for
      // the unreadable one. With a shared file, many frames would fall together under one key in
      // the result map and the count of 70 could not be checked.
      const std::string key = fmt::format("{}/{}-{}{}", thumbs.string(), fs::path(file).stem().string(), i,
                                          fs::path(shown).extension().string());
      if (!fs::exists(key)) fs::copy_file(shown, key);
      frames.push_back({file, static_cast<double>(i), key});
    }
  frames.push_back({"/media/c.mp4", 0, (thumbs / "gone.png").string()});  // its thumbnail is missing
  seed_library(app, frames);

  ASSERT_TRUE(run_pass());
  // 70 readable paths split into chunks of 32, 32 and 6. The run reports 0 at the start, then 32,
  // 64 and 70 after the chunks, and 70 once more at the end. The frame whose thumbnail is missing
  // is not part of the total.
  EXPECT_EQ(ocr_events(shell), (std::vector<nlohmann::json>{progress(0, 70), progress(32, 70), progress(64, 70),
                                                            progress(70, 70), progress(70, 70)}));
  auto texts = ocr_texts_by_thumb(app);
  ASSERT_EQ(texts.size(), 70u) << "a frame without its thumbnail file gets no row";
  for (const auto& f : frames) {
    if (f.path == "/media/c.mp4") continue;
    const std::string stem = fs::path(f.thumb).stem().string();
    // The hyphen in the suffix matters: "b-10" and "b-20" do not end with "-0", so just the first
    // frame of a file is expected to hold two words. Two words are joined by a spaced middle dot.
    // No words and an unreadable picture both give the empty text.
    const std::string expected = stem.ends_with("-0") ? "A \u00B7 B" : stem.ends_with("-1") || stem.ends_with("-2") ? "" : "A";
    EXPECT_EQ(texts[f.thumb], expected) << f.thumb;
  }

  // Nothing new: no work, no event.
  ASSERT_TRUE(run_pass());
  // The count stays at five because the empty rows of wordless and unreadable frames mark them as
  // read, and the frame without a thumbnail file is not pending either.
  EXPECT_EQ(ocr_events(shell).size(), 5u);
  EXPECT_EQ(ocr_texts_by_thumb(app).size(), 70u);
}

TEST_F(OcrPass, AFrameTheModelsFailOnGetsAnEmptyRowAndIsNotReadAgain) {
  test::install_tiny_ocr_models();
  // The tiny models fail on this wide picture. The normal frame beside it, in the same run, shows
  // that one failure does not cost the other frame its text.
  const std::string wide = test::write_picture(thumbs / "wide.png", 600, 100, {{20, 40, 500, 20, black}}).string();
  const std::string fine = thumb("fine.png", {{20, 30, 50, 12, black}});
  seed_library(app, {{"/m/x.mp4", 0, wide}, {"/m/x.mp4", 1, fine}});

  const fs::path logs = test::make_temp_dir("logs");
  // Logging stays on across both runs, so a warning repeated by the second run would end up in the
  // same file. It is shut down before the file is read, so that the log is complete.
  init_logging(logs);
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(ocr_texts_by_thumb(app), (std::map<std::string, std::string>{{wide, ""}, {fine, "A"}}));
  ASSERT_TRUE(run_pass());
  shutdown_logging();
  EXPECT_EQ(ocr_texts_by_thumb(app).size(), 2u);
  // The failed frame counts as done: one chunk of two gives 0, 2 and the closing 2, and the second
  // run adds nothing.
  EXPECT_EQ(ocr_events(shell), (std::vector<nlohmann::json>{progress(0, 2), progress(2, 2), progress(2, 2)}))
      << "nothing is pending on the next run";
  const std::string log = test::read_text(logs / "Tovimar.log");
  const std::string warning = "[WARN][tovimar_lib::index::ocr] ocr: " + wide + ": ";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  // The second search starts one character after the first match, so finding nothing means the
  // warning stands in the log exactly once.
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "one warning, not one per run";
}

// Walks one store through the states in which a run has nothing to work with. The order matters,
// as each step adds or removes one thing: no library, then models, then frames without a complete
// model, then a model that does not load, and finally a working set.
TEST_F(OcrPass, EndsQuietlyWithoutModelsOrLibrary) {
  const std::string a = thumb("a.png", {{20, 30, 50, 12, black}});
  ASSERT_TRUE(run_pass()) << "no library table";
  test::install_tiny_ocr_models();
  ASSERT_TRUE(run_pass()) << "models, still no library table";
  EXPECT_FALSE(has_ocr_table(app));

  seed_library(app, {{"/m/x.mp4", 0, a}});
  // The detector stays in place, so this shows that one file of the pair is not enough. The run
  // still succeeds and creates no table.
  fs::remove(*data_dir() / "models" / "ocr-ppocrv6-tiny" / "rec.onnx");
  ASSERT_TRUE(run_pass()) << "one model file missing";
  EXPECT_TRUE(ocr_events(shell).empty());
  EXPECT_FALSE(has_ocr_table(app));

  // A recogniser without its character list fails the run before any row.
  fs::copy_file(test::tiny_ocr_models(false).recognizer, *data_dir() / "models" / "ocr-ppocrv6-tiny" / "rec.onnx");
  // Both files are present again, so the run gets past the quiet exit and tries to load them. The
  // load error comes back as the result of the run.
  auto failed = run_pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "OCR model has no charset");
  // The failed run must leave no row behind: an empty row would mark the frame as read, and the
  // next run would skip it.
  EXPECT_TRUE(ocr_texts_by_thumb(app).empty());

  // Once the models load, the next run reads the frame.
  test::install_tiny_ocr_models();
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(ocr_texts_by_thumb(app), (std::map<std::string, std::string>{{a, "A"}}));
}

using test::eventually;

TEST_F(OcrPass, StartUpFetchesMissingModelsThenReads) {
  const fs::path served = test::make_temp_dir("model-server");
  fs::create_directories(served / "ocr-ppocrv6-tiny");
  std::vector<ModelFileEntry> entries;
  // Serves the tiny models under the catalog's file names and computes digest and size from the
  // same bytes, so that the download matches what the catalog promises.
  for (const auto& [name, file] : {std::pair{"det.onnx", test::tiny_ocr_models().detector},
                                   std::pair{"rec.onnx", test::tiny_ocr_models().recognizer}}) {
    fs::copy_file(file, served / "ocr-ppocrv6-tiny" / name);
    const std::string bytes = test::read_text(file);
    entries.push_back({name, sha256_hex(bytes), bytes.size()});
  }
  // The catalog is replaced before the fetch starts, as the built-in entries would not match the
  // tiny files.
  app.state().catalog.replace({{"ocr-ppocrv6-tiny", entries}});
  test::ModelServer server(served);
  ::setenv("TOVIMAR_MODELS_URL", server.url().c_str(), 1);

  // Only one of the two files present counts as missing.
  const fs::path installed = *data_dir() / "models" / "ocr-ppocrv6-tiny";
  fs::create_directories(installed);
  fs::copy_file(test::tiny_ocr_models().detector, installed / "det.onnx");
  const std::string a = thumb("a.png", {{20, 30, 50, 12, black}});
  // The frame is stored before the start, so the run that follows the download has something to
  // read and report.
  seed_library(app, {{"/m/x.mp4", 0, a}});

  // Registering has to come before the start, because starting a pass with no run plugged in does
  // nothing.
  register_analysis_passes(app);
  start_ocr_pass_or_fetch(app);
  // Waits for all three events of a one-frame run: 0 of 1, 1 of 1 and the closing 1 of 1. Looking
  // at the last event alone would not do, since the second one already equals it and the closing
  // event could arrive during the later checks.
  ASSERT_TRUE(eventually([&] {
    auto events = ocr_events(shell);
    return !events.empty() && events.back() == progress(1, 1) && events.size() == 3;
  })) << "the finished download starts the pass";
  EXPECT_TRUE(fs::exists(installed / "rec.onnx"));
  EXPECT_EQ(ocr_texts_by_thumb(app), (std::map<std::string, std::string>{{a, "A"}}));

  // With both files present the pass starts at once and finds nothing to do.
  const auto requests = server.requests().size();
  start_ocr_pass_or_fetch(app);
  // Nothing signals that a fetch or a run did not happen, so the test gives an unwanted one some
  // time to show up before it compares the counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.requests().size(), requests) << "no second fetch";
  EXPECT_EQ(ocr_events(shell).size(), 3u);
}

TEST_F(OcrPass, AFailedFetchIsLoggedAndStartsNothing) {
  // The catalog names both files, but the server's folder below is empty, so neither can be
  // downloaded.
  app.state().catalog.replace({{"ocr-ppocrv6-tiny", {{"det.onnx", std::string(64, '0'), 10}, {"rec.onnx", std::string(64, '0'), 10}}}});
  test::ModelServer server(test::make_temp_dir("empty-server"));
  ::setenv("TOVIMAR_MODELS_URL", server.url().c_str(), 1);
  const fs::path logs = test::make_temp_dir("logs");
  init_logging(logs);
  register_analysis_passes(app);
  start_ocr_pass_or_fetch(app);
  // The fetch runs in the background and reports its failure in the log alone, so the test polls
  // the file until the line appears.
  const auto warned = [&] {
    return test::read_text(logs / "Tovimar.log").find("ocr: model download failed (will retry next launch): ") !=
           std::string::npos;
  };
  EXPECT_TRUE(eventually(warned));
  shutdown_logging();
  // Reads the file again after logging has shut down. The polled text was not kept, and the line
  // announcing the download is checked here.
  const std::string log = test::read_text(logs / "Tovimar.log");
  EXPECT_NE(log.find("[INFO][tovimar_lib::index::ocr] ocr: downloading ocr-ppocrv6-tiny"), std::string::npos) << log;
  EXPECT_TRUE(ocr_events(shell).empty());
}

// The real detection and recognition models, adapted at test time, read a word
// that ffmpeg drew into a frame; the pass stores it.
TEST_F(OcrPass, RealModelsReadARenderedWord) {
  const fs::path source = TOVIMAR_OCR_MODELS_SOURCE;
  // Missing models fail the test instead of skipping it, and the message says how to get them.
  ASSERT_TRUE(fs::exists(source / "det.onnx")) << "run scripts/setup: it unpacks the test models into " << source;
  const fs::path installed = *data_dir() / "models" / "ocr-ppocrv6-tiny";
  auto adapted = run_process(ProcessCommand{TOVIMAR_TEST_PYTHON, {TOVIMAR_OCR_ADAPT_SCRIPT, source.string(), installed.string()}});
  // Two things can go wrong: the process may not start, which leaves an error, or it may exit with
  // a failure, which leaves its stderr. The message picks the one that exists.
  ASSERT_TRUE(adapted && adapted->success()) << (adapted ? adapted->stderr_text : adapted.error());

  const fs::path frame = thumbs / "sign.jpg";
  // Draws two words as separate lines, OPEN at y=60 and HOURS at y=170. The stored text is
  // expected to list them from top to bottom with the separator between them.
  test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=white:s=480x270", "-vf",
                    "drawtext=fontfile=/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf:"
                    "text=OPEN:fontsize=72:fontcolor=black:x=60:y=60,"
                    "drawtext=fontfile=/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf:"
                    "text=HOURS:fontsize=48:fontcolor=black:x=60:y=170",
                    "-frames:v", "1", frame.string()});
  seed_library(app, {{"/m/shop.mp4", 2, frame.string()}});
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(ocr_texts_by_thumb(app), (std::map<std::string, std::string>{{frame.string(), "OPEN \u00B7 HOURS"}}));
}

}  // namespace
}  // namespace tovimar
