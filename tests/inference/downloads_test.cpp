/*
 * Runs model downloads end to end against a local server that serves a temporary folder and
 * records each request's path and range. A test puts files on the server, replaces the app's
 * catalogue with matching or deliberately wrong entries, and sends the download command. It then
 * compares the files on disk, the recorded requests and the progress events, so that a resumed,
 * repeated or skipped fetch can be told apart. The last test covers the choice between the primary
 * server and the mirror.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app/dispatcher.hpp"
#include "support/model_server.hpp"
#include "inference/catalog.hpp"
#include "inference/downloads.hpp"
#include "inference/model_files.hpp"
#include "app/app.hpp"
#include "inference/source.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
#include "util/sha256.hpp"

namespace tovimar {
namespace {

using test::read_text;
using test::write_text;

// The pattern repeats every 251 bytes, so bytes joined at a wrong offset show up. A resume at 1000
// that was sent the file from byte 0 would differ, because 1000 is not a multiple of 251. With
// seed 'a' the values start 97, 104, 111.
std::string content(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Each test gets its own server folder, server and app. The server address is set after the app is
// built, which works because it is looked up when a download runs; one test relies on this to
// switch servers midway.
class Downloads : public ::testing::Test {
 protected:
  Downloads() : root_(test::make_temp_dir("server")), server_(root_), app_(shell_, 2) {
    // A trailing "/" must still give one "/" before the model id.
    ::setenv("TOVIMAR_MODELS_URL", (server_.url() + "/").c_str(), 1);
    models_ = *data_dir() / "models";
  }

  // Serves `bytes` as `id/name` and answers its catalogue entry.
  ModelFileEntry serve(const std::string& id, const std::string& name, const std::string& bytes) {
    // Size and digest come from the served bytes, so an entry is correct unless a test changes it
    // afterwards.
    write_text(root_ / id / name, bytes);
    return {name, sha256_hex(bytes), bytes.size()};
  }

  // Returns once the command has answered, so files and requests can be checked straight away.
  Result<json> download(const std::string& id) { return call_command(app_, "download_model", {{"id", id}}); }

  std::vector<json> events() {
    return shell_.payloads_named("model-download");
  }

  bool downloading(const std::string& id) { return app_.state().downloads.running(id); }

  // The order matters: members are built from top to bottom, and server_ needs root_ just as app_
  // needs shell_. Destruction runs the other way, so the app goes before the shell and server it
  // uses.
  fs::path root_;
  test::ModelServer server_;
  HeadlessShell shell_;
  App app_;
  fs::path models_;
};

TEST_F(Downloads, FetchesVerifiesAndReportsEveryFile) {
  std::string a = content(70'000, 'a'), b = content(10, 'b');
  app_.state().catalog.replace({{"m", {serve("m", "a.bin", a), serve("m", "b.json", b)}}});

  auto r = download("m");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(read_text(models_ / "m" / "a.bin"), a);
  EXPECT_EQ(read_text(models_ / "m" / "b.json"), b);
  EXPECT_FALSE(fs::exists(models_ / "m" / "a.bin.part"));
  // Files are fetched one after another in catalogue order, and a null range means a request from
  // the first byte.
  EXPECT_EQ(server_.requests(), json::parse(R"([{"path":"/m/a.bin","range":null},{"path":"/m/b.json","range":null}])"));
  EXPECT_FALSE(downloading("m"));

  auto ev = events();
  // Has to stop the test when it fails, since front() and back() below need a filled list.
  ASSERT_GE(ev.size(), 4u);
  const std::uint64_t total = 70'010;
  std::uint64_t last = 0;
  for (const auto& e : ev) {
    EXPECT_EQ(e["id"], "m");
    EXPECT_EQ(e["total"], total);
    // The count covers the whole model and not the current file, so it must not fall when the next
    // file begins.
    EXPECT_GE(e["downloaded"].get<std::uint64_t>(), last) << e;
    last = e["downloaded"];
  }
  EXPECT_EQ(ev.front()["stage"], "downloading");
  EXPECT_EQ(ev.front()["file"], "a.bin");
  auto verifying = std::find_if(ev.begin(), ev.end(), [](const json& e) { return e["stage"] == "verifying"; });
  ASSERT_NE(verifying, ev.end());
  // The first check comes when a.bin is complete and b.json not yet begun: 70,000 of 70,010 bytes.
  EXPECT_EQ((*verifying)["downloaded"], 70'000u);
  EXPECT_EQ(ev.back(), json::parse(R"({"id":"m","file":"","downloaded":70010,"total":70010,"stage":"done"})"));

  // A final file of the right length is taken as it is, without fetching or hashing it.
  std::string same_length(70'000, 'z');
  write_text(models_ / "m" / "a.bin", same_length);
  ASSERT_TRUE(download("m"));
  EXPECT_EQ(read_text(models_ / "m" / "a.bin"), same_length);
  // Still the two requests of the first download; the second one made none.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(Downloads, ResumesFromThePartialFile) {
  std::string a = content(5'000, 'a'), b = content(4'000, 'b');
  app_.state().catalog.replace({{"m", {serve("m", "a.bin", a), serve("m", "b.bin", b)}}});
  // The marker file makes the server answer 200 with the whole file even though a range was asked
  // for.
  write_text(root_ / "m" / "b.bin.full", "");  // this one ignores ranges
  write_text(models_ / "m" / "a.bin.part", a.substr(0, 1000));
  // Wrong bytes on purpose: if the full answer were appended to them, the result would differ from
  // b.
  write_text(models_ / "m" / "b.bin.part", std::string(1000, 'x'));

  auto r = download("m");
  ASSERT_TRUE(r) << r.error();
  // 206 appended to the kept bytes; 200 started the file over.
  EXPECT_EQ(read_text(models_ / "m" / "a.bin"), a);
  EXPECT_EQ(read_text(models_ / "m" / "b.bin"), b);
  EXPECT_EQ(server_.requests(),
            json::parse(R"([{"path":"/m/a.bin","range":"bytes=1000-"},{"path":"/m/b.bin","range":"bytes=1000-"}])"));
  // Progress of a resumed file counts the kept bytes.
  auto first = events().front();
  EXPECT_EQ(first["file"], "a.bin");
  // 1,000 kept bytes plus 4,000 fetched ones. Counting only the transfer would give 4,000.
  EXPECT_EQ(first["downloaded"], 5'000u);
}

// Four partial states in one model. A whole partial file is checked without any request; if its
// digest is wrong, it is fetched again from byte 0. For c.bin the digest decides, so the file is
// accepted with 1,000 bytes although the catalogue says 1,200.
TEST_F(Downloads, PartialFileThatAlreadyHoldsTheWholeFile) {
  std::string a = content(3'000, 'a'), b = content(3'000, 'b'), c = content(1'000, 'c');
  ModelFileEntry fa = serve("m", "a.bin", a), fb = serve("m", "b.bin", b), fc = serve("m", "c.bin", c);
  fc.size = 1'200;  // the server's file is shorter: a range at its end answers 416
  std::string d = content(1'000, 'd');
  ModelFileEntry fd = serve("m", "d.bin", d);
  fd.size = 500;  // the server sends more than the catalogue size: only 500 bytes are kept
  fd.sha256 = sha256_hex(d.substr(0, 500));
  app_.state().catalog.replace({{"m", {fa, fb, fc, fd}}});
  write_text(models_ / "m" / "a.bin.part", a);                     // whole and good
  write_text(models_ / "m" / "b.bin.part", std::string(3'000, 'x'));  // whole and bad
  write_text(models_ / "m" / "c.bin.part", c);

  auto r = download("m");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_text(models_ / "m" / "a.bin"), a);
  EXPECT_EQ(read_text(models_ / "m" / "b.bin"), b);
  EXPECT_EQ(read_text(models_ / "m" / "c.bin"), c);
  EXPECT_EQ(read_text(models_ / "m" / "d.bin"), d.substr(0, 500));
  // a.bin is absent because its partial file passed the check, and b.bin has no range because its
  // bad bytes were dropped.
  EXPECT_EQ(server_.requests(), json::parse(R"([{"path":"/m/b.bin","range":null},
    {"path":"/m/c.bin","range":"bytes=1000-"},{"path":"/m/d.bin","range":null}])"));
}

TEST_F(Downloads, DigestMismatchDeletesThePartialFile) {
  std::string a = content(2'000, 'a');
  ModelFileEntry good = serve("m", "a.bin", a), bad = good;
  // Only the digest is wrong, so the transfer itself succeeds and the failure comes from the check
  // at the end.
  bad.sha256 = sha256_hex("something else");
  app_.state().catalog.replace({{"m", {bad}}});
  auto r = download("m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a.bin 校验失败（文件损坏，请重试）");
  EXPECT_FALSE(fs::exists(models_ / "m" / "a.bin.part"));
  EXPECT_FALSE(fs::exists(models_ / "m" / "a.bin"));

  // The next attempt starts that file from byte 0.
  app_.state().catalog.replace({{"m", {good}}});
  ASSERT_TRUE(download("m"));
  // Index 1 is the second attempt. A partial file left behind would have led to a range or to no
  // request at all.
  EXPECT_EQ(server_.requests()[1], json::parse(R"({"path":"/m/a.bin","range":null})"));
}

TEST_F(Downloads, FailuresAreAnsweredAsTexts) {
  std::string a = content(100, 'a');
  // a.bin comes first and completes before the 404 of the second file ends the download.
  app_.state().catalog.replace({{"m", {serve("m", "a.bin", a), {"missing.bin", std::string(64, '0'), 10}}}});
  auto r = download("m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载失败 missing.bin (404 Not Found)");
  EXPECT_TRUE(fs::exists(models_ / "m" / "a.bin"));  // completed files stay
  EXPECT_FALSE(downloading("m"));

  EXPECT_EQ(download("nope").error(), "未知模型: nope");
  // A refused id must not stay marked as running, or later attempts would be turned away as
  // repeats.
  EXPECT_FALSE(downloading("nope"));

  ::setenv("TOVIMAR_MODELS_URL", "http://127.0.0.1:1", 1);  // nothing listens there
  // Without this the first file would be accepted by its length and need no connection.
  fs::remove(models_ / "m" / "a.bin");
  auto unreachable = download("m");
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().find("Couldn't connect"), std::string::npos) << unreachable.error();

  // A model none of whose files arrived leaves no folder behind.
  app_.state().catalog.replace({{"n", {{"missing.bin", std::string(64, '0'), 10}}}});
  ASSERT_FALSE(download("n"));
  EXPECT_FALSE(fs::exists(models_ / "n"));
  EXPECT_TRUE(fs::is_directory(models_));
}

TEST_F(Downloads, CancelKeepsThePartialFileAndARepeatIsRefused) {
  std::string slow = content(300'000, 's');  // about 15 s at the server's pace
  app_.state().catalog.replace({{"m", {serve("m", "slow.bin", slow)}}});
  write_text(root_ / "m" / "slow.bin.slow", "");

  std::promise<void> started;
  // Progress is reported many times, but setting a promise twice throws, so only the first event
  // may do it.
  std::once_flag once;
  app_.listen("model-download", [&](const std::string&) { std::call_once(once, [&] { started.set_value(); }); });
  std::promise<Result<json>> first;
  // Dispatched without waiting, unlike download(), because the test has to act while the transfer
  // is still going on.
  ASSERT_TRUE(dispatch_command(app_, "download_model", {{"id", "m"}},
                               [&](Result<json> r) { first.set_value(std::move(r)); }));
  // Waiting for a progress event makes sure that some bytes have arrived before the cancel, which
  // the size check below needs.
  started.get_future().wait();

  EXPECT_EQ(download("m").error(), "模型正在下载中：m");
  app_.state().downloads.cancel("m");
  // The answer arrives only when the download has really stopped, so the partial file no longer
  // grows when it is measured.
  auto r = first.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), download_cancelled);
  EXPECT_FALSE(downloading("m"));
  auto kept = fs::file_size(models_ / "m" / "slow.bin.part");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, slow.size());

  app_.state().downloads.cancel("m");  // not downloading: nothing happens
  EXPECT_FALSE(downloading("m"));
}

TEST_F(Downloads, CompletedModelStartsItsPass) {
  app_.state().catalog.replace({{"siglip-b16", {serve("siglip-b16", "config.json", "{}")}},
                         {"text-e5-small", {serve("text-e5-small", "tokenizer.json", "{\"model\":1}"),
                                            serve("text-e5-small", "model.onnx", "onnx")}}});
  // Atomic because the pass may run on another thread than the test.
  std::atomic<int> launched = 0;
  app_.passes().plug(AnalysisPass::text_vectors, [&]() -> asio::awaitable<void> {
    ++launched;
    co_return;
  });
  ASSERT_TRUE(download("siglip-b16"));
  EXPECT_EQ(launched, 0);
  ASSERT_TRUE(download("text-e5-small"));
  // The pass starts on its own after the command has answered, so the count is polled. The
  // siglip-b16 download before it must leave this pass alone.
  EXPECT_TRUE(test::eventually([&] { return launched == 1; }));

  // A failed download starts nothing.
  fs::remove(models_ / "text-e5-small" / "tokenizer.json");
  // Removed on both sides: the local loss forces a new fetch, and the server then has nothing to
  // send.
  fs::remove(root_ / "text-e5-small" / "tokenizer.json");
  EXPECT_FALSE(download("text-e5-small"));
  EXPECT_EQ(launched, 1);
}

TEST(ModelSource, ServerChoice) {
  fs::path root = test::make_temp_dir("servers");
  test::ModelServer server(root);
  std::string primary = server.url() + "/primary", mirror = server.url() + "/mirror";
  std::string down = "http://127.0.0.1:1";
  struct Case {
    const char* trace;  // nullptr: no trace answer
    bool mirror_serves_probe;
    std::string mirror_url;
    std::string expected;
  };
  // The mirror is chosen when the trace says CN, or gives no answer, and the mirror also serves
  // the probe file; otherwise the primary is used. Spaces around the value are ignored but case is
  // not, so "loc= CN " counts and "loc=cn" does not.
  Case cases[] = {
      {"fl=1\nloc=US\nip=1.2.3.4\n", true, mirror, primary},
      {"fl=1\nloc= CN \n", true, mirror, mirror},
      {"loc=CN\n", false, mirror, primary},
      {nullptr, true, mirror, mirror},
      {nullptr, true, down, primary},
      {"loc=cn\n", true, mirror, primary},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the previous case's trace and probe files, which would otherwise decide this one.
    fs::remove_all(root, ec);
    if (c.trace) write_text(root / "primary/cdn-cgi/trace", c.trace);
    if (c.mirror_serves_probe) write_text(root / "mirror/mobileclip-s2/config.json", "{}");
    EXPECT_EQ(choose_model_server(primary, c.mirror_url), c.expected) << (c.trace ? c.trace : "(no trace)");
  }
  // Every trailing slash is dropped before the path is joined on.
  EXPECT_EQ(model_file_url("https://x.org//", "m", "a.onnx"), "https://x.org/m/a.onnx");
}

}  // namespace
}  // namespace tovimar
