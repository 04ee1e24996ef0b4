// The captions pass end to end: the real tovimar-caption on the tiny model pair
// (and a stand-in script for helpers that crash, hang or answer oddly), rows in
// a real store, events through the headless shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "analysis/captions/captions_pass.hpp"
#include "analysis/frame_text.hpp"
#include "app/app.hpp"
#include "app/pass_services.hpp"
#include "library/store_access.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/store.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_env.hpp"
#include "util/process.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tiny model pair; "word" greedily repeats one token, so every caption is known.
const fs::path& tiny_models() {
  // A function-local static, so the script runs once per test process, on first use. A failed
  // script is reported here but the folder is returned anyway, and copying a file it did not make
  // then throws.
  static const fs::path dir = [] {
    fs::path d = test::make_temp_dir("tiny-vlm");
    auto made = run_process(ProcessCommand{TOVIMAR_TEST_PYTHON, {TOVIMAR_TINY_VLM_SCRIPT, TOVIMAR_GGUF_PY, d.string()}});
    EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
    return d;
  }();
  return dir;
}

void install_caption_model() {
  const fs::path dir = *data_dir() / "models" / std::string(caption_model_id);
  fs::create_directories(dir);
  fs::copy_file(tiny_models() / "model-word.gguf", dir / "model.gguf", fs::copy_options::overwrite_existing);
  fs::copy_file(tiny_models() / "mmproj.gguf", dir / "mmproj.gguf", fs::copy_options::overwrite_existing);
}

// PATH with a folder whose only program is `program` named tovimar-caption (or without one).
void put_helper_on_path(const std::optional<fs::path>& program) {
  // Remembered from the first call, so each call starts from the untouched PATH and helper folders
  // never pile up. The new folder goes in front, so its tovimar-caption wins over an installed
  // one.
  static const std::string original = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::string path = original;
  if (program) {
    const fs::path dir = test::make_temp_dir("helper");
    fs::create_symlink(*program, dir / "tovimar-caption");
    path = dir.string() + ":" + original;
  }
  ::setenv("PATH", path.c_str(), 1);
}

struct Frame {
  std::string path;
  double t = 0;
  std::string thumb;
};

// The word 48 times, 47 of them with a blank before it. The model just repeats its token, so the
// length comes from the -n 48 the helper is started with.
std::string expected_word_caption() {
  std::string s = "cat";
  for (int i = 1; i < 48; ++i) s += " cat";
  return s;
}

// Each test gets its own app, headless shell and folders. The shell is declared before the app
// because the app is built on it and must be destroyed first.
class CaptionsPass : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    media = test::make_temp_dir("media");
    thumbs = test::make_temp_dir("thumbs");
  }
  void TearDown() override {
    ::unsetenv("LLAMA_ARG_MODEL");
    ::unsetenv("FAKE_CAPTION_READ_AHEAD");
  }

  // Library rows for the frames; each thumbnail file is written (a small
  // coloured JPEG) unless it exists already.
  void seed(const std::vector<Frame>& frames, double mtime = 1) {
    std::vector<LibraryRow> rows;
    for (const auto& f : frames) {
      if (!fs::exists(f.thumb)) EXPECT_TRUE(cv::imwrite(f.thumb, cv::Mat(16, 16, CV_8UC3, cv::Scalar(40, 90, 200))));
      LibraryRow row;
      row.video_id = fs::path(f.path).stem().string();
      row.path = f.path;
      row.name = fs::path(f.path).stem().string();
      row.kind = "clip";
      row.t = f.t;
      row.thumb = f.thumb;
      row.source_root = media.string();
      row.mtime = mtime;
      row.vector = {1, 0, 0};
      rows.push_back(std::move(row));
    }
    test::append_library_rows(app, rows, 3);
  }

  // `count` frames of `file` at 0, 1, 2 ... seconds.
  std::vector<Frame> frames_of(const std::string& file, int count, const std::string& thumb_stem = "") {
    std::vector<Frame> out;
    for (int i = 0; i < count; ++i) {
      // A given stem replaces the file name in the thumbnail only: frames_of("b", 2, "x") gives
      // b.mp4 at 0 and 1 seconds with x_000.jpg and x_001.jpg.
      const std::string stem = thumb_stem.empty() ? file : thumb_stem;
      out.push_back({(media / (file + ".mp4")).string(), double(i), (thumbs / fmt::format("{}_{:03}.jpg", stem, i)).string()});
    }
    return out;
  }

  // Blocks the test thread until the coroutine ends, so the app's executor has to run on another
  // thread. Locals captured by the services need to live only until this returns.
  Status run_pass(PassServices services, CaptionLimits limits = {}) {
    return boost::asio::co_spawn(app.executor(), captions_pass_run(services, limits), boost::asio::use_future).get();
  }
  Status run_pass(CaptionLimits limits = {}) { return run_pass(pass_services(app), limits); }

  // thumb -> caption
  std::map<std::string, std::string> captions() {
    return test::texts_by_thumb(app, [](const StoreConnection& c) { return open_captions_table(c); });
  }

  std::vector<nlohmann::json> events() {
    return shell.payloads_named("caption-progress");
  }

  HeadlessShell shell;
  App app{shell};
  fs::path media, thumbs;
};

nlohmann::json progress(std::size_t done, std::size_t total) { return {{"done", done}, {"total", total}}; }

// 70 frames make two full batches and a rest of 6, and the clips' borders at 30 and 60 do not fall
// on the batch borders at 32 and 64. The three runs check a first pass, an unchanged library and
// one changed clip.
TEST_F(CaptionsPass, RealHelperCaptionsEveryFrameInBatchesOf32) {
  install_caption_model();
  put_helper_on_path(fs::path(TOVIMAR_CAPTION_BIN));
  auto frames = frames_of("a", 30);
  for (auto& f : frames_of("b", 30)) frames.push_back(f);
  for (auto& f : frames_of("c", 10)) frames.push_back(f);
  seed(frames);

  // At every event, the rows already in the table.
  std::vector<std::pair<nlohmann::json, std::size_t>> seen;
  PassServices services = pass_services(app);
  // Copied before it is replaced: the wrapper counts the stored rows, then passes the event on, so
  // the shell still records it.
  auto emit = services.emit;
  services.emit = [&](std::string_view event, const nlohmann::json& payload) {
    if (event == "caption-progress") seen.emplace_back(payload, captions().size());
    emit(event, payload);
  };
  // One thread: the helper's threads wait for each other by spinning, which
  // crawls on a busy test machine.
  ASSERT_TRUE(run_pass(services, CaptionLimits{.threads = 1}));

  // Rows appear a batch at a time, before the event of the batch's last answer: at 31 answers none
  // are stored, at 32 to 63 there are 32, at 64 to 69 there are 64, and at 70 all of them. With
  // the opening and closing events that makes 72.
  std::vector<std::pair<nlohmann::json, std::size_t>> expected{{progress(0, 70), 0}};
  for (std::size_t done = 1; done <= 70; ++done)
    expected.emplace_back(progress(done, 70), done == 70 ? 70 : done / 32 * 32);
  expected.emplace_back(progress(70, 70), 70);
  EXPECT_EQ(seen, expected);

  const auto rows = captions();
  ASSERT_EQ(rows.size(), 70u);
  for (const auto& f : frames) EXPECT_EQ(rows.at(f.thumb), expected_word_caption()) << f.thumb;

  // Nothing changed: no helper, no event.
  ASSERT_TRUE(run_pass(CaptionLimits{.threads = 1}));
  EXPECT_EQ(events().size(), 72u);

  // One file re-indexed with a new modification time: only its frames are described again.
  auto conn = app.state().store.connect_blocking();
  ASSERT_TRUE(conn);
  auto library = conn->store->open_table("library");
  ASSERT_TRUE(library);
  // The last frame belongs to c.mp4, so ten rows change. They add 12 events, the opening and
  // closing ones included, and their new captions replace the old ones, so the table stays at 70
  // rows.
  ASSERT_TRUE(library->update(where_eq("path", frames.back().path), {{"mtime", 2.0}}));
  ASSERT_TRUE(run_pass(CaptionLimits{.threads = 1}));
  auto all = events();
  ASSERT_EQ(all.size(), 72u + 12u);
  EXPECT_EQ(all[72], progress(0, 10));
  EXPECT_EQ(all.back(), progress(10, 10));
  EXPECT_EQ(captions().size(), 70u);
}

// The frame a helper dies on gets an empty caption and counts as answered; the frames after it go
// to a fresh helper. One crash therefore means two starts, as the recorded runs show.
TEST_F(CaptionsPass, CrashedHelperIsRestartedForTheFramesAfterTheOneItDiedOn) {
  install_caption_model();
  const fs::path record = test::make_temp_dir("fake");
  ::setenv("FAKE_CAPTION_DIR", record.c_str(), 1);
  ::setenv("LLAMA_ARG_MODEL", "/somewhere/else.gguf", 1);
  put_helper_on_path(fs::path(TOVIMAR_FAKE_CAPTION_HELPER));

  // Long thumbnail names, so the paths outgrow the pipe and the helper dies
  // with much of its input unread: the writer meets a closed pipe.
  const std::string stem(150, 'x');
  // The 603 long names have 159 characters each, over 95,000 bytes even without the folder, while
  // a Linux pipe holds 65,536 by default.
  auto frames = frames_of("a", 3, "a" + stem);
  frames.push_back({(media / "a.mp4").string(), 3, (thumbs / "a-crash.jpg").string()});
  for (auto& f : frames_of("b", 600, "b" + stem)) frames.push_back(f);
  seed(frames);
  // With the limit at all 604 frames, one helper would take the whole list, so the second start
  // can come only from the crash.
  ASSERT_TRUE(run_pass(CaptionLimits{.frames_per_helper = frames.size()}));

  const auto rows = captions();
  ASSERT_EQ(rows.size(), frames.size());
  for (const auto& f : frames) {
    const std::string name = fs::path(f.thumb).filename().string();
    EXPECT_EQ(rows.at(f.thumb), name == "a-crash.jpg" ? "" : "caption of " + name);
  }
  auto all = events();
  ASSERT_EQ(all.size(), frames.size() + 2);
  // Entry 0 is the opening 0 of 604, so entry 4 is the answer to the fourth frame, the one that
  // crashed.
  EXPECT_EQ(all[4], progress(4, frames.size())) << "the crashed frame counts as answered";
  EXPECT_EQ(all.back(), progress(frames.size(), frames.size()));

  // Two starts, each with the fixed arguments and without the inherited LLAMA_ARG_ variable.
  const std::string runs = test::read_text(record / "runs");
  const fs::path models = *data_dir() / "models" / std::string(caption_model_id);
  const std::string args = fmt::format(
      "-m|{}|--mmproj|{}|-p|Describe this video frame in one short sentence: who is doing what, and where.|-n|48|"
      "--temp|0|-c|4096|-t|{}|-np|{}|\n",
      (models / "model.gguf").string(), (models / "mmproj.gguf").string(), helper_thread_count(), caption_sequences);
  EXPECT_EQ(runs, args + args);
}

// The helper dies on the third of four frames. The two before it keep their captions, the third
// gets an empty one and the fourth still gets its own, so frames that were merely waiting are not
// given up with the one that failed.
TEST_F(CaptionsPass, HelperThatDiesWithSeveralFramesUnansweredFailsOnlyTheOneItWasReading) {
  install_caption_model();
  const fs::path record = test::make_temp_dir("fake");
  ::setenv("FAKE_CAPTION_DIR", record.c_str(), 1);
  ::setenv("FAKE_CAPTION_READ_AHEAD", "1", 1);
  put_helper_on_path(fs::path(TOVIMAR_FAKE_CAPTION_HELPER));
  const std::string clip = (media / "a.mp4").string();
  const std::vector<Frame> frames{{clip, 0, (thumbs / "one.jpg").string()},
                                  {clip, 1, (thumbs / "two.jpg").string()},
                                  {clip, 2, (thumbs / "three-crash.jpg").string()},
                                  {clip, 3, (thumbs / "four.jpg").string()}};
  seed(frames);
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(captions(), (std::map<std::string, std::string>{{frames[0].thumb, "caption of one.jpg"},
                                                            {frames[1].thumb, "caption of two.jpg"},
                                                            {frames[2].thumb, ""},
                                                            {frames[3].thumb, "caption of four.jpg"}}));
  EXPECT_EQ(events().back(), progress(4, 4));
}

// The hang ends through the answer limit: after 1 second without an answer the frame gets an empty
// caption, and the next one is still described.
TEST_F(CaptionsPass, HungHelperIsKilledAndTheFramesAfterItStillGetCaptions) {
  install_caption_model();
  const fs::path record = test::make_temp_dir("fake");
  ::setenv("FAKE_CAPTION_DIR", record.c_str(), 1);
  put_helper_on_path(fs::path(TOVIMAR_FAKE_CAPTION_HELPER));
  const std::vector<Frame> frames{{(media / "a.mp4").string(), 0, (thumbs / "one.jpg").string()},
                                  {(media / "a.mp4").string(), 1, (thumbs / "two-hang.jpg").string()},
                                  {(media / "a.mp4").string(), 2, (thumbs / "three.jpg").string()}};
  seed(frames);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_pass(CaptionLimits{.answer_timeout = 1s}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(captions(), (std::map<std::string, std::string>{{frames[0].thumb, "caption of one.jpg"},
                                                            {frames[1].thumb, ""},
                                                            {frames[2].thumb, "caption of three.jpg"}}));
  EXPECT_EQ(events().back(), progress(3, 3));
}

// Each frame brings one odd answer, and a single helper must get through them all: an odd line
// neither ends the run nor shifts later captions to the wrong frame.
TEST_F(CaptionsPass, OddHelperLinesChangeNothingElse) {
  install_caption_model();
  const fs::path record = test::make_temp_dir("fake");
  ::setenv("FAKE_CAPTION_DIR", record.c_str(), 1);
  put_helper_on_path(fs::path(TOVIMAR_FAKE_CAPTION_HELPER));
  const std::string clip = (media / "a.mp4").string();
  const std::vector<Frame> frames{
      {clip, 0, (thumbs / "0-error.jpg").string()},   // an error line: an empty caption
      {clip, 1, (thumbs / "1-broken.jpg").string()},  // blanks and a cut UTF-8 sequence trimmed
      {clip, 2, (thumbs / "2-noise.jpg").string()},   // junk, a stray path and a second answer ignored
      {clip, 3, (thumbs / "3-edge.jpg ").string()},   // echoed without the trailing blank
  };
  seed(frames);
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(captions(), (std::map<std::string, std::string>{{frames[0].thumb, ""},
                                                            {frames[1].thumb, "a red frame"},
                                                            {frames[2].thumb, "first"},
                                                            {frames[3].thumb, "caption of 3-edge.jpg"}}));
  // One event per frame between the opening and closing ones; the junk lines and the second answer
  // add none.
  EXPECT_EQ(events(), (std::vector<nlohmann::json>{progress(0, 4), progress(1, 4), progress(2, 4), progress(3, 4),
                                                   progress(4, 4), progress(4, 4)}));
  EXPECT_EQ(test::read_text(record / "runs").find("\n"), test::read_text(record / "runs").size() - 1)
      << "one helper for the whole run";
}

// Goes from no model, through frames without thumbnails, to a model and a frame but no helper. The
// first two succeed without an event; only the last fails.
TEST_F(CaptionsPass, QuietRunsAndAMissingHelper) {
  put_helper_on_path(std::nullopt);
  seed(frames_of("a", 2));
  ASSERT_TRUE(run_pass()) << "no model: nothing to do";

  install_caption_model();
  fs::remove(frames_of("a", 2)[0].thumb);
  fs::remove(frames_of("a", 2)[1].thumb);
  ASSERT_TRUE(run_pass()) << "frames without a thumbnail file wait";
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(captions().empty());

  // Through the launcher: the failure is logged and the interface told 0 of 0.
  seed(frames_of("b", 1));
  register_analysis_passes(app);
  app.passes().start(AnalysisPass::captions);
  for (auto until = std::chrono::steady_clock::now() + 30s; events().size() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events(), (std::vector<nlohmann::json>{progress(0, 1), progress(0, 0)}));

  PassServices services = pass_services(app);
  // Run directly, the pass hands back the failure the launcher only logged. No empty caption is
  // stored, so a later run finds the frame still undone.
  auto failed = run_pass(services);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "tovimar-caption failed to start: No such file or directory");
  EXPECT_TRUE(captions().empty()) << "the frame waits for the helper";
}

TEST(ToolLines, AreReadLikeTheHelperWritesThem) {
  // No expected value means that the line must be refused as a whole. The fields of ToolLine are
  // given in the order ready, path, text, error.
  struct Row {
    std::string line;
    std::optional<ToolLine> expected;
  };
  const std::vector<Row> rows = {
      {R"({"ready":true})", ToolLine{true, "", std::nullopt, std::nullopt}},
      {R"({"path":"/a.jpg","text":"a cat"} )" "\r", ToolLine{false, "/a.jpg", "a cat", std::nullopt}},
      {R"({"path":"/a.jpg","error":"eval failed","extra":1})", ToolLine{false, "/a.jpg", std::nullopt, "eval failed"}},
      {R"({"path":"/a.jpg","text":"  lead kept \u3000"})", ToolLine{false, "/a.jpg", "  lead kept", std::nullopt}},
      {"{\"path\":\"/a.jpg\",\"text\":\"cut \xE6\x97\"}", ToolLine{false, "/a.jpg", "cut", std::nullopt}},
      {R"({"path":"/a.jpg","text":null})", ToolLine{false, "/a.jpg", std::nullopt, std::nullopt}},
      {R"({"path":"/a.jpg","path":"/b.jpg","text":"x"})", std::nullopt},  // a key given twice
      {R"({"ready":null})", std::nullopt},
      {R"({"path":7})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto got = parse_tool_line(row.line);
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ready, row.expected->ready);
    EXPECT_EQ(got->path, row.expected->path);
    EXPECT_EQ(got->text, row.expected->text);
    EXPECT_EQ(got->error, row.expected->error);
  }
}

}  // namespace
}  // namespace tovimar
