/*
 * Tests the updater end to end: commands go through the dispatcher, releases come from a loopback
 * file server, and minisign signs real archives. The fixture keeps a served folder apart from an
 * installed one, so a test publishes a release, calls the check and install commands, then
 * compares the installed files, the recorded restarts and the requests the server saw. An install
 * depends on the release offered by an earlier check, so the order of calls matters. A last test
 * exercises signature verification directly, without the application.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <regex>

#include "app/dispatcher.hpp"
#include "build_config.hpp"
#include "support/model_server.hpp"  // the tests' loopback file server
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "util/process.hpp"
#include "support/plain_result.hpp"

namespace tovimar {
namespace {

using test::read_text;
using test::write_text;

std::string base64(std::string_view bytes) {
  // Base64 needs four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // NUL. Four bytes reserve 4 * 2 + 1 = 9 characters; the call returns 8, and the resize drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

// A failed ASSERT returns from this helper alone. The test is marked as failed, but the caller
// carries on with its next statement.
void run(ProcessCommand command) {
  auto r = run_process(command);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->success()) << command.program << ": " << r->stdout_text << r->stderr_text;
}

// A minisign key pair made for this test.
struct Keys {
  fs::path dir;
  explicit Keys(const std::string& name) : dir(test::make_temp_dir(name)) {
    // -W makes a key without a password, so neither this step nor signing stops at a prompt.
    run({"minisign", {"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}});
  }
  std::string public_file() const { return read_text(dir / "key.pub"); }
  // The signature file's text for `file`.
  std::string sign(const fs::path& file, bool legacy = false) const {
    // The signature lands beside the signed file, so signing the same file again, even with
    // another key, replaces it. Callers therefore use the returned text.
    fs::path sig = file.string() + ".minisig";
    ProcessCommand c{"minisign", {"-S", "-s", (dir / "key.sec").string(), "-x", sig.string(), "-m", file.string()}};
    // The legacy kind signs the file's bytes themselves; the default kind signs a BLAKE2b hash of
    // them.
    if (legacy) c.args.push_back("-l");
    run(c);
    return read_text(sig);
  }
};

void make_executable(const fs::path& p, std::string_view content) {
  write_text(p, content);
  fs::permissions(p, fs::perms::owner_all);
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_app_dirs();
    make_executable(install / "Tovimar", "old program");
    write_text(install / "lib" / "data.txt", "old data");
    UpdaterConfig c;
    // The doubled braces are placeholders the updater fills in. Here they become linux and x86_64,
    // which leads to the file that describe() writes.
    c.endpoint = server.url() + "/updates/{{target}}-{{arch}}.json";
    // The setting holds the base64 of the whole public key file, comment line included, not just
    // the key line.
    c.public_key = base64(keys.public_file());
    c.version = "1.6.1";
    c.executable = install / "Tovimar";
    // Records the path instead of starting a program, so tests can tell whether and with what a
    // restart was asked for.
    c.restart = [this](const fs::path& exe) -> Status {
      restarts.push_back(exe);
      return {};
    };
    app.state().updates.use_config(c);
  }

  // Packs a release whose program says `program`, signs it, and serves its description.
  void publish(const std::string& version, const std::string& program, json extra = json::object()) {
    fs::path content = test::make_temp_dir("release-content");
    make_executable(content / "Tovimar", program);
    write_text(content / "lib" / "data.txt", "data of " + version);
    write_text(content / "README.txt", "new file");
    // Packing "." from inside the content folder puts Tovimar and lib at the top of the archive,
    // without a folder around them.
    run({"tar", {"-c", "-z", "-f", (root / "release.tar.gz").string(), "-C", content.string(), "."}});
    // As with the public key, the description carries the base64 of the complete signature file.
    // This must come after tar, since the signature covers the finished archive.
    std::string signature = base64(keys.sign(root / "release.tar.gz"));
    json entry = {{"url", server.url() + "/release.tar.gz"}, {"signature", signature}};
    json doc = {{"version", version}, {"notes", "Faster search"}, {"platforms", {{"linux-x86_64", entry}}}};
    doc.update(extra);
    describe(doc);
  }
  void describe(const json& doc) { write_text(root / "updates" / "linux-x86_64.json", doc.dump()); }

  Result<json> call(std::string_view name) { return call_command(app, name, json::object()); }
  std::vector<std::string> paths_requested() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r["path"]);
    return out;
  }
  void expect_old_install() {
    EXPECT_EQ(read_text(install / "Tovimar"), "old program");
    EXPECT_EQ(read_text(install / "lib" / "data.txt"), "old data");
    EXPECT_FALSE(fs::exists(install / "README.txt"));
    // The two entries are Tovimar and lib. A staging or backup folder left by a failed update
    // would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 2);  // nothing left behind
    EXPECT_TRUE(restarts.empty());
  }

  // Members are built in this order and destroyed in reverse. The server needs `root` and the app
  // needs `shell`; at the end the app goes first, while the server still runs.
  fs::path root = test::make_temp_dir("update-server");
  fs::path install = test::make_temp_dir("installed");
  test::ModelServer server{root};
  Keys keys{"release-keys"};
  std::vector<fs::path> restarts;
  HeadlessShell shell;
  App app{shell, 2};
};

TEST_F(Updater, CheckOffersANewerReleaseWithTheInstallationHeaders) {
  publish("2.0.0", "new program");
  auto first = call("check_update");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json({{"version", "2.0.0"}, {"notes", "Faster search"}}));
  // The second check shows that the install id persists: both requests below must carry the id
  // stored in the file.
  ASSERT_TRUE(call("check_update"));

  std::string id = read_text(*data_dir() / "install_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  auto requests = server.request_headers();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["path"], "/updates/linux-x86_64.json");
    EXPECT_EQ(r["headers"]["x-tovimar-install"], id);
    EXPECT_EQ(r["headers"]["x-tovimar-version"], "1.6.1");
  }
  EXPECT_TRUE(restarts.empty());
}

TEST_F(Updater, ReleaseDescriptionsThatOfferNothingOrAreBroken) {
  json entry = {{"url", server.url() + "/release.tar.gz"}, {"signature", "c2ln"}};
  struct Case {
    const char* what;
    std::string body;
    Result<json> answer;
  };
  // The cases run against version 1.6.1. Version parts compare as numbers, so 1.10.0 is newer
  // although it sorts earlier as text, and a pre-release ranks below its release, so 1.6.1-beta.2
  // offers nothing. A leading "v" is dropped from the reported version. A null answer means no
  // update, while a broken description is an error with its own message.
  std::vector<Case> cases = {
      {"only other platforms", json({{"version", "2.0.0"}, {"platforms", {{"darwin-x86_64", entry}, {"linux-aarch64", entry}}}}).dump(), json(nullptr)},
      {"the running version", json({{"version", "1.6.1"}, {"platforms", {{"linux-x86_64", entry}}}}).dump(), json(nullptr)},
      {"an older version", json({{"version", "1.5.9"}, {"url", "u"}, {"signature", "s"}}).dump(), json(nullptr)},
      {"a pre-release of the running version", json({{"version", "1.6.1-beta.2"}, {"url", "u"}, {"signature", "s"}}).dump(), json(nullptr)},
      {"no notes, the bundle-kind key", json({{"version", "1.10.0"}, {"platforms", {{"linux-x86_64-app", entry}}}}).dump(),
       json({{"version", "1.10.0"}, {"notes", nullptr}})},
      {"version under `name`, top-level download",
       json({{"name", "v1.7.0-rc.1"}, {"notes", "n"}, {"url", "https://example.org/a.tar.gz"}, {"signature", "s"}}).dump(),
       json({{"version", "1.7.0-rc.1"}, {"notes", "n"}})},
      {"not JSON", "<html>", fail("the release description is not a JSON object")},
      {"no version", json({{"url", "u"}, {"signature", "s"}}).dump(), fail("the release description has no valid version (``)")},
      {"no download", json({{"version", "2.0.0"}}).dump(), fail("the release description has no download `url` and `signature`")},
      {"a download that is no web address", json({{"version", "2.0.0"}, {"url", "file:///etc/passwd"}, {"signature", "s"}}).dump(),
       fail("the release download is not an http(s) URL: file:///etc/passwd")},
  };
  for (const auto& c : cases) {
    write_text(root / "updates" / "linux-x86_64.json", c.body);
    EXPECT_EQ(plain(call("check_update")), plain(c.answer)) << c.what;
  }
  fs::remove(root / "updates" / "linux-x86_64.json");
  auto missing = call("check_update");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the update server answered 404 Not Found");

  // Starts from the current settings so that the endpoint alone differs. The expected message
  // shows the address with its placeholders already filled in.
  UpdaterConfig ftp = app.state().updates.config();
  ftp.endpoint = "ftp://127.0.0.1/{{target}}-{{arch}}.json";
  app.state().updates.use_config(ftp);
  auto refused = call("check_update");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update endpoint is not an http(s) URL: ftp://127.0.0.1/linux-x86_64.json");
}

TEST_F(Updater, InstallIdFileIsKeptWhenValidAndReplacedOtherwise) {
  fs::path file = *data_dir() / "install_id";
  std::string first = ensure_install_id();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(read_text(file), first);
  EXPECT_EQ(ensure_install_id(), first);

  // 32 hex digits in upper case plus a newline. The returned id is trimmed and in lower case,
  // while the file keeps its bytes.
  std::string upper = "0123456789ABCDEFABCDEF0123456789\n";
  write_text(file, upper);
  EXPECT_EQ(ensure_install_id(), "0123456789abcdefabcdef0123456789");
  EXPECT_EQ(read_text(file), upper);  // accepted as it is, not rewritten

  // One digit short, one too many, the right length with a letter outside hex, and empty. Each
  // must be replaced by a new id that is also written to the file.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string("")}) {
    write_text(file, bad);
    std::string id = ensure_install_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << bad;
    EXPECT_EQ(read_text(file), id) << bad;
  }
}

TEST_F(Updater, InstallReplacesTheProgramAndRestartsIt) {
  publish("2.0.0", "new program");
  ASSERT_EQ(*call("check_update"), json({{"version", "2.0.0"}, {"notes", "Faster search"}}));
  auto installed = call("install_update");
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_EQ(read_text(install / "Tovimar"), "new program");
  // The program must still be executable after unpacking, or the restart could not run it.
  EXPECT_TRUE((fs::status(install / "Tovimar").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(read_text(install / "lib" / "data.txt"), "data of 2.0.0");
  EXPECT_EQ(read_text(install / "README.txt"), "new file");
  // The three entries are Tovimar, lib and the new README.txt.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 3);  // no staging left
  EXPECT_EQ(restarts, std::vector<fs::path>{install / "Tovimar"});

  auto requests = server.request_headers();
  // Installing asks for the description again before it downloads, hence two description requests
  // ahead of the archive.
  ASSERT_EQ(requests.size(), 3u);  // check, fresh check, download
  EXPECT_EQ(requests[2]["path"], "/release.tar.gz");
  EXPECT_EQ(requests[2]["headers"]["accept"], "application/octet-stream");
  EXPECT_EQ(requests[2]["headers"]["x-tovimar-install"], requests[0]["headers"]["x-tovimar-install"]);
  EXPECT_EQ(requests[2]["headers"]["x-tovimar-version"], "1.6.1");
}

TEST_F(Updater, ArchivesThatFailTheirSignatureInstallNothing) {
  Keys other("other-keys");
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a byte appended after signing",
       [&] {
         // The temporary stream closes at the end of the statement, so the byte is on disk before
         // the install asks for the file.
         std::ofstream(root / "release.tar.gz", std::ios::app | std::ios::binary) << 'x';
       },
       "the signature of the update does not match the downloaded file"},
      {"signed with another key",
       [&] {
         json doc = json::parse(read_text(root / "updates" / "linux-x86_64.json"));
         // The archive stays intact and the signature is genuine, but it comes from a key the
         // configuration does not name.
         doc["platforms"]["linux-x86_64"]["signature"] = base64(other.sign(root / "release.tar.gz"));
         describe(doc);
       },
       "the update was signed with another key than the configured one"},
      {"an altered trusted comment",
       [&] {
         json doc = json::parse(read_text(root / "updates" / "linux-x86_64.json"));
         auto sig = *decode_base64(doc["platforms"]["linux-x86_64"]["signature"].get<std::string>());
         // The search text is 18 characters long, so this changes the first character of the
         // comment itself. Its leading newline matters: without it the search would stop inside
         // "untrusted comment: " on the first line. The file's own signature still matches; the
         // second signature, which covers the comment, does not.
         sig.replace(sig.find("\ntrusted comment: ") + 18, 1, "X");
         doc["platforms"]["linux-x86_64"]["signature"] = base64(sig);
         describe(doc);
       },
       "the trusted comment of the update signature has been altered"},
      {"a download that is not there",
       [&] { fs::remove(root / "release.tar.gz"); }, "Download request failed with status: 404"},
  };
  for (const auto& c : cases) {
    // Publishing again writes a new archive and description, which undoes the damage of the case
    // before. Each case then passes the check first, so the failure must come from the install.
    publish("2.0.0", "evil program");
    ASSERT_TRUE(call("check_update"));
    c.spoil();
    auto r = call("install_update");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    expect_old_install();
  }
}

TEST_F(Updater, InstallTakesOnlyTheReleaseTheUserWasOffered) {
  // Nothing newer: nothing downloaded, no restart.
  describe({{"version", "1.6.1"}, {"url", server.url() + "/release.tar.gz"}, {"signature", "c2ln"}});
  // With no newer version the install answers null, like the check, rather than an error.
  EXPECT_EQ(call("install_update"), json(nullptr));

  // Offered 2.0.0, but the server now has 2.1.0: that is offered instead of installed.
  publish("2.0.0", "program 2.0.0");
  ASSERT_TRUE(call("check_update"));
  publish("2.1.0", "program 2.1.0");
  // The fresh check inside the install finds a version other than the offered one. The answer is
  // therefore the new offer, which the next install call may take.
  EXPECT_EQ(call("install_update"), json({{"version", "2.1.0"}, {"notes", "Faster search"}}));
  for (const auto& p : paths_requested()) EXPECT_NE(p, "/release.tar.gz");
  expect_old_install();

  // Once offered, it installs.
  ASSERT_TRUE(call("install_update"));
  EXPECT_EQ(read_text(install / "Tovimar"), "program 2.1.0");
  EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(Updater, StoreBuildNeverAsks) {
  publish("2.0.0", "new program");
  ::setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
  // Both calls run while the variable is set, and the results are compared after it is removed, so
  // the checks see the normal environment again.
  auto check = call("check_update");
  // This local hides the fixture's `install` folder within the test; expect_old_install() still
  // looks at the folder.
  auto install = call("install_update");
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");
  EXPECT_EQ(check, json(nullptr));
  EXPECT_EQ(install, json(nullptr));
  // Not even the install id is created, and the server has seen no request.
  EXPECT_FALSE(fs::exists(*data_dir() / "install_id"));
  EXPECT_TRUE(server.requests().empty());
  expect_old_install();
}

TEST(Minisign, VerifiesBothSignatureKindsAndRejectsOtherFiles) {
  Keys keys("keys");
  fs::path dir = test::make_temp_dir("signed");
  write_text(dir / "a.bin", "the archive bytes");
  write_text(dir / "b.bin", "other bytes");
  std::string pub = keys.public_file();
  // Drops the comment line. Verification must accept both the full key file and the bare key line.
  std::string key_line = pub.substr(pub.find('\n') + 1);
  for (bool legacy : {false, true}) {
    std::string sig = keys.sign(dir / "a.bin", legacy);
    EXPECT_TRUE(verify_minisign(dir / "a.bin", sig, pub)) << legacy;
    EXPECT_TRUE(verify_minisign(dir / "a.bin", sig, key_line)) << legacy;
    // A well-formed signature from the right key, checked against another file, must fail on the
    // content and not on the key.
    auto wrong = verify_minisign(dir / "b.bin", sig, pub);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "the signature of the update does not match the downloaded file");
  }
  EXPECT_FALSE(verify_minisign(dir / "a.bin", "garbage", pub));
  EXPECT_FALSE(verify_minisign(dir / "a.bin", keys.sign(dir / "a.bin"), "not a key"));
}

}  // namespace
}  // namespace tovimar
