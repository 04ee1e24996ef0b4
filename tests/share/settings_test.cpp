// The sharing settings file, session tokens and cookies, the login guard and
// the download names, without a server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include <boost/beast/http/fields.hpp>

#include "share/auth.hpp"
#include "share/config.hpp"
#include "share/files.hpp"
#include "support/test_env.hpp"

namespace tovimar::share {
namespace {

namespace fs = std::filesystem;

// Long enough to pass the 32-byte minimum for secrets, so normalization leaves it alone and a test
// that uses it sees only the effect of its other values.
const std::string secret64(64, 'a');

TEST(ShareSettingsFile, ReadingRules) {
  // Here usable only says whether parsing yields a config at all. One bad member refuses the whole
  // text instead of falling back to that member's default.
  struct Case {
    const char* text;
    bool usable;
    const char* why;
  };
  const Case cases[] = {
      {R"({"enabled":true,"port":1024,"code":"abcd","secret":"s"})", true, "all members"},
      {R"({"enabled":true})", true, "missing members take defaults"},
      {R"({"other":[1,{"a":2}],"port":8000})", true, "unknown members are skipped"},
      {"{\"port\":8000}  \n", true, "trailing white space"},
      {R"({"port":70000})", false, "port too large"},
      {R"({"port":-1})", false, "negative port"},
      {R"({"port":8000.5})", false, "port with a fraction"},
      {R"({"port":8e3})", false, "port with an exponent"},
      {R"({"port":"8000"})", false, "port as a string"},
      {R"({"enabled":null})", false, "null is a wrong type"},
      {R"({"code":"abcd","code":"efgh"})", false, "member given twice"},
      {R"({"port":8000}{})", false, "second object"},
      {R"([true,8000])", false, "not an object"},
      {"{\"code\":\"\xff\xfe\"}", false, "not UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_share_config(c.text).has_value(), c.usable) << c.why;
  // The table checks acceptance only, so this parse confirms that the values land in the right
  // fields.
  auto all = parse_share_config(R"({"enabled":true,"port":1024,"code":"abcd","secret":"s"})");
  EXPECT_EQ(*all, (ShareConfig{true, 1024, "abcd", "s"}));
}

TEST(ShareSettingsFile, NormalizationFillsShortValues) {
  // Port, code and secret each sit just outside their limits: 80 is below 1024, "abc" has three
  // characters where four are needed, and the secret is 31 bytes instead of 32. All three have to
  // be replaced in one call.
  auto n = normalize_share_config(ShareConfig{false, 80, "abc", std::string(31, 'x')});
  EXPECT_EQ(n.port, 7319);
  EXPECT_TRUE(std::regex_match(n.code, std::regex("[0-9]{6}")));
  EXPECT_TRUE(std::regex_match(n.secret, std::regex("[0-9a-f]{64}")));
  // Four characters (two digits with spaces around) and 32 bytes of anything are kept.
  auto kept = normalize_share_config(ShareConfig{true, 1024, " 12 ", std::string(32, '#')});
  EXPECT_EQ(kept, (ShareConfig{true, 1024, " 12 ", std::string(32, '#')}));
  // Three two-byte letters are three characters.
  EXPECT_NE(normalize_share_config(ShareConfig{false, 7319, "\xc3\xa9\xc3\xa9\xc3\xa9", secret64}).code,
            "\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(ShareSettingsFile, FirstReadCreatesTheFileAndLaterReadsKeepIt) {
  fs::path dir = test::make_temp_dir("settings-new");
  // The settings object gets its folder through a callback. An empty optional from it means there
  // is no data folder, a case tested further down.
  ShareSettings settings([dir] { return std::optional<fs::path>(dir); });
  ShareConfig first = settings.read();
  EXPECT_FALSE(first.enabled);
  EXPECT_EQ(first.port, 7319);
  std::string text = test::read_text(dir / "lan_share.json");
  // Compares the exact text, which pins the member order, the two-space indent and the missing
  // final newline. The code and secret are generated, so they are taken from the returned config,
  // which also proves that the caller got what was stored. Doubled braces are fmt's escape for
  // literal ones.
  EXPECT_EQ(text, fmt::format("{{\n  \"enabled\": false,\n  \"port\": 7319,\n  \"code\": \"{}\",\n  \"secret\": \"{}\"\n}}",
                              first.code, first.secret));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "lan_share.json").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, because it holds
  // the access code and the secret in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A usable file that needs nothing is not rewritten (its unknown members stay).
  test::write_text(dir / "lan_share.json", R"({"extra":[1],"enabled":true,"port":1024,"code":"abcd","secret":")" +
                                               secret64 + "\"}");
  EXPECT_EQ(settings.read(), (ShareConfig{true, 1024, "abcd", secret64}));
  // ShareConfig has no place for "extra", so a rewrite from the parsed values would have lost it.
  // Finding it shows that read() left the file untouched.
  EXPECT_NE(test::read_text(dir / "lan_share.json").find("extra"), std::string::npos);
}

TEST(ShareSettingsFile, UnusableFileIsMovedAsideNotLost) {
  fs::path dir = test::make_temp_dir("settings-bad");
  // This is well-formed JSON with an acceptable code, yet the port of the wrong type makes the
  // whole file unusable.
  test::write_text(dir / "lan_share.json", R"({"port":"oops","code":"mine"})");
  ShareSettings settings([dir] { return std::optional<fs::path>(dir); });
  ShareConfig c = settings.read();
  EXPECT_EQ(c.port, 7319);
  int aside = 0;
  // The part of the name after the prefix is not fixed, so the folder is searched. The content
  // must match byte for byte, so that a user can still recover the old code by hand.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("lan_share.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(test::read_text(e.path()), R"({"port":"oops","code":"mine"})");
    }
  EXPECT_EQ(aside, 1);
}

TEST(ShareSettingsFile, GeneratedValuesSurviveAnUnwritableFolder) {
  fs::path dir = test::make_temp_dir("settings-ro") / "blocked";
  // A regular file stands where the folder should be, so neither the folder nor a file in it can
  // be created. Unlike permission bits, this also stops a test run as root.
  test::write_text(dir, "a file where the folder should be");
  ShareSettings settings([dir] { return std::optional<fs::path>(dir); });
  ShareConfig a = settings.read();
  ShareConfig b = settings.read();
  // Nothing could be saved, so equal results mean the generated code and secret are held in
  // memory. Otherwise each read would invent new ones.
  EXPECT_EQ(a, b);
  ASSERT_TRUE(settings.write_error().has_value());
  ShareSettings nowhere([] { return std::optional<fs::path>(); });
  EXPECT_EQ(nowhere.write(a).error(), "No app data directory");
}

TEST(ShareSettingsFile, TypedCodes) {
  // An empty stored value means the typed code must be refused.
  struct Case {
    std::string typed;
    std::optional<std::string> stored;
  };
  const std::string bad = "The access code must be 4-64 characters.";
  // Length is counted in characters after trimming: the Chinese code has 12 bytes but 4
  // characters, and 64 letters with three spaces on each side still fit. Control characters inside
  // are refused, including DEL and the two-byte U+0085. Those literals are split because a hex
  // escape would otherwise swallow the "cd" that follows.
  const Case cases[] = {
      {"  1234  ", "1234"},
      {"two words", "two words"},
      {"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b", "\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b"},
      {"123", std::nullopt},
      {std::string(65, 'x'), std::nullopt},
      {"   " + std::string(64, 'y') + "   ", std::string(64, 'y')},
      {"ab\tcd", std::nullopt},
      {"ab\ncd", std::nullopt},
      {"ab\x7f" "cd", std::nullopt},
      {"ab\xc2\x85" "cd", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = checked_access_code(c.typed);
    if (c.stored) {
      // The placeholder makes an unexpected refusal show up as a readable mismatch.
      EXPECT_EQ(r.value_or("<refused>"), *c.stored) << c.typed;
    } else {
      EXPECT_EQ(r ? std::string("<accepted>") : r.error(), bad) << c.typed;
    }
  }
}

TEST(ShareSession, CookieTest) {
  SessionTable sessions;
  const std::string token = sessions.open(secret64, "123456");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(token, sessions.open(secret64, "123456")) << "every login opens its own session";
  EXPECT_NE(share_session_token(secret64, "123456"), share_session_token(secret64, "123457"));
  // Opened under another code with the same secret. Below it is checked against 123456, so it
  // stands for a session left over from before the code was changed.
  const std::string old_code = sessions.open(secret64, "654321");
  // Each string in cookies becomes a Cookie header of its own, so a case can spread its cookies
  // over several headers.
  struct Case {
    std::vector<std::string> cookies;
    bool authed;
    const char* why;
  };
  const Case cases[] = {
      {{"other=1; tovimar_share=" + token}, true, "after another cookie"},
      {{"tovimar_share = " + token}, false, "spaces around the equals sign"},
      {{"other=1", "tovimar_share=" + token}, true, "in the second header"},
      {{"tovimar_share=bad; tovimar_share=" + token}, false, "the first piece decides"},
      {{"x=\xc3\xa9; tovimar_share=" + token}, false, "a byte above 0x7E drops the header"},
      {{"tovimar_share=" + old_code}, false, "session of an old code"},
      {{"tovimar_share=" + share_session_token(secret64, "123456")}, false, "a token derived from the settings"},
      {{}, false, "no cookie"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields h;
    // insert() adds another field of the same name, whereas set() would replace the earlier one
    // and the two-header case would test nothing.
    for (const auto& v : c.cookies) h.insert(boost::beast::http::field::cookie, v);
    EXPECT_EQ(share_is_authed(h, sessions, secret64, "123456"), c.authed) << c.why;
  }
  EXPECT_TRUE(constant_time_eq("", ""));
  // A common prefix is not enough; different lengths compare as unequal.
  EXPECT_FALSE(constant_time_eq("abc", "abcd"));
}

TEST(ShareLogin, LockOutWindow) {
  LoginGuard g;
  auto a = boost::asio::ip::make_address("192.168.1.5");
  auto b = boost::asio::ip::make_address("192.168.1.6");
  // Times are passed in as offsets from t0, so the test covers a ten-minute window without
  // sleeping.
  auto t0 = LoginGuard::Clock::now();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g.attempt(a, "wrong", "123456", t0 + std::chrono::seconds(i)), LoginOutcome::wrong);
  // Eight wrong codes lock the address, and from then on even the right code is refused.
  EXPECT_EQ(g.attempt(a, "123456", "123456", t0 + std::chrono::seconds(10)), LoginOutcome::locked);
  EXPECT_EQ(g.attempt(b, " 123456 ", "123456", t0), LoginOutcome::ok) << "other address, code trimmed";
  // 601 s after the first wrong code the address starts afresh.
  EXPECT_EQ(g.attempt(a, "wrong", "123456", t0 + std::chrono::seconds(601)), LoginOutcome::wrong);
  // With the wrong code at 601 s this makes seven, one short of the eight that lock.
  for (int i = 0; i < 6; ++i) g.attempt(a, "wrong", "123456", t0 + std::chrono::seconds(602));
  EXPECT_EQ(g.attempt(a, "123456", "123456", t0 + std::chrono::seconds(603)), LoginOutcome::ok) << "7 wrong: not locked";
  // A success cleared the count.
  for (int i = 0; i < 5; ++i) g.attempt(a, "wrong", "123456", t0 + std::chrono::seconds(604));
  // Had the seven earlier failures still counted, these five would have made twelve and locked the
  // address.
  EXPECT_EQ(g.attempt(a, "123456", "123456", t0 + std::chrono::seconds(605)), LoginOutcome::ok);
  EXPECT_EQ(g.attempt(a, "123456", "1234567", t0), LoginOutcome::wrong) << "exact comparison";
}

TEST(ShareFiles, NamesAndTokens) {
  // Seconds are rounded before being split, so 65.5 becomes 66 and reads 1m06s. Minutes run past
  // 59 without an hour part, and negative times are shown as zero.
  EXPECT_EQ(clip_time_label(65.5), "1m06s");
  EXPECT_EQ(clip_time_label(3725), "62m05s");
  EXPECT_EQ(clip_time_label(0.4), "0m00s");
  EXPECT_EQ(clip_time_label(-3), "0m00s");
  EXPECT_EQ(clip_file_name("/v/Holiday.MOV", 65.5, 130.25), "Holiday_1m06s-2m10s.mov");
  EXPECT_EQ(clip_extension("/v/a.avi"), "mkv");
  EXPECT_EQ(clip_extension("/v/noext"), "mkv");
  // The plain name swaps each non-ASCII character for one underscore, even when it has two bytes,
  // while the second form percent-encodes every byte of it.
  EXPECT_EQ(content_disposition("\xc3\x89t\xc3\xa9.mov"),
            "attachment; filename=\"_t_.mov\"; filename*=UTF-8''%C3%89t%C3%A9.mov");
  // A quote or backslash would break the quoted form, so both become underscores there and survive
  // only percent-encoded.
  EXPECT_EQ(content_disposition("a \"b\\c.mp4"), "attachment; filename=\"a _b_c.mp4\"; filename*=UTF-8''a%20%22b%5Cc.mp4");
  auto args = cut_arguments("/v/a.mov", "/tmp/o.mov", 65.5, 130.25);
  EXPECT_EQ(args[5], "65.500");
  // The value at index 9 is a length, not an end time: 130.25 - 65.5 = 64.75.
  EXPECT_EQ(args[9], "64.750");
  // The range is only 0.05 s long and is raised to a minimum of 0.1 s.
  EXPECT_EQ(cut_arguments("/v/a.mov", "/tmp/o.mov", 1.0, 1.05)[9], "0.100");

  const std::string t = file_token(secret64, "/v/a.mov");
  EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{24}")));
  EXPECT_NE(t, file_token(std::string(64, 'b'), "/v/a.mov"));
  // At its cap the table lets its oldest entries go, not all of them.
  FileTokens table(3);
  std::vector<std::string> tokens;
  // Four entries go into a table of three, so the first one is dropped and its token no longer
  // resolves.
  for (int i = 0; i < 4; ++i) tokens.push_back(table.enter(secret64, fmt::format("/v/{}.mp4", i)));
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.lookup(tokens[0]));
  EXPECT_EQ(table.lookup(tokens[3]).value_or(""), "/v/3.mp4");
  // An empty path gets no token.
  EXPECT_EQ(table.enter(secret64, ""), "");
}

TEST(ShareFiles, PruneKeepsRecentClips) {
  fs::path dir = test::make_temp_dir("share-tmp");
  test::write_text(dir / "old.mp4", "x");
  test::write_text(dir / "recent.mp4", "x");
  auto now = std::chrono::system_clock::now();
  auto set_age = [](const fs::path& p, std::chrono::seconds age) {
    // File times use the file clock, while prune_share_tmp is given a system clock time, so ages
    // are set relative to the file clock's own now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  // The two ages lie closely around one hour, one second over and one minute under.
  set_age(dir / "old.mp4", std::chrono::seconds(3601));
  set_age(dir / "recent.mp4", std::chrono::minutes(59));
  prune_share_tmp(dir, now);
  EXPECT_FALSE(fs::exists(dir / "old.mp4"));
  EXPECT_TRUE(fs::exists(dir / "recent.mp4"));
}

}  // namespace
}  // namespace tovimar::share
