// The file responder: byte ranges, validators, media types, streaming.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "app/app.hpp"
#include "net/file_sender.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "support/loopback_http.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

using http::bhttp::verb;
using test::http_exchange;
using test::http_request;

// Serves a fresh temporary folder through a real loopback server for each test. The files and the
// router must be ready before the server starts, and get() then needs nothing but the port.
class FileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("files");
    std::string data;
    // The repeating alphabet makes a wrong offset visible: byte 100 is 'w', since 100 % 26 is 22,
    // and its neighbours differ. A constant fill would hide a shifted range.
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    content_ = data;
    test::write_text(dir_ / "clip.MOV", data);
    test::write_text(dir_ / "big.bin", std::string(300000, 'z'));
    test::write_text(dir_ / "noext", "x");
    // A fixed modification time, so the validators can be compared.
    utimbuf times{1700000000, 1700000000};
    ::utime((dir_ / "clip.MOV").c_str(), &times);
    auto router = std::make_shared<http::Router>();
    // The folder is captured by value, so the handler does not reach into the fixture from the
    // server's side.
    router->add(verb::get, "/f/{name}", [dir = dir_](http::Request& req) -> asio::awaitable<http::Response> {
      co_return co_await http::send_file(req, dir / req.params.at(0));
    });
    port_ = test::start_loopback_server(runtime_, http::router_handler(router));
  }

  // Each extra header line must bring its own line ending. The last argument of the exchange tells
  // the reader that a HEAD answer has no body, even though its Content-Length is not zero.
  std::optional<test::HttpAnswer> get(const std::string& name, const std::string& headers = "",
                                      const std::string& method = "GET") {
    return http_exchange(port_, http_request(method, "/f/" + name, headers), method == "HEAD");
  }

  Runtime runtime_{2};
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::string content_;
};

TEST_F(FileSenderTest, WholeFileWithItsHeaders) {
  auto a = get("clip.MOV");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, content_);
  EXPECT_EQ(a->header("content-type"), "video/quicktime");
  EXPECT_EQ(a->header("accept-ranges"), "bytes");
  EXPECT_EQ(a->header("content-length"), "1000");
  // This is the modification time set in SetUp, written in HTTP form.
  EXPECT_EQ(a->header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  auto head = get("clip.MOV", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // A HEAD answer announces the size of the whole file and sends none of it.
  EXPECT_EQ(head->header("content-length"), "1000");
  EXPECT_EQ(head->body, "");

  auto big = get("big.bin");  // several pieces
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, std::string(300000, 'z'));
  EXPECT_EQ(get("noext")->header("content-type"), "application/octet-stream");
  EXPECT_EQ(get("missing.mp4")->status, 404);
}

TEST_F(FileSenderTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/1000", content_.substr(0, 1)},
      {"bytes=100-", 206, "bytes 100-999/1000", content_.substr(100)},
      {"bytes=500-5000", 206, "bytes 500-999/1000", content_.substr(500)},
      {"bytes=-100", 206, "bytes 900-999/1000", content_.substr(900)},
      {"bytes=-2000", 416, "bytes */1000", ""},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=5-2", 416, "bytes */1000", ""},
      {"bytes=0-1,5-6", 416, "bytes */1000", "Cannot serve multipart range requests"},
      {"bytes=0-10,5-6", 416, "bytes */1000", ""},
      {"pages=1-2", 416, "bytes */1000", ""},
      {"bytes=abc", 416, "bytes */1000", ""},
      {"bytes=0-0\xC3\xA9", 200, "", content_},  // bytes outside visible ASCII: no range at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto a = get("clip.MOV", "Range: " + c.range + "\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    // The expected value is empty for the row answered with 200, which sends the whole file.
    EXPECT_EQ(a->header("content-range"), c.content_range);
    EXPECT_EQ(a->body, c.body);
    if (c.status == 206) {
      // A partial answer announces the length of its part, not of the file.
      EXPECT_EQ(a->header("content-length"), std::to_string(c.body.size()));
    }
  }
}

// Times are compared in whole seconds. An equal or later If-Modified-Since gives 304, while one
// second earlier sends the file; If-Unmodified-Since turns this round and gives 412 for the
// earlier time. The three date spellings allowed by HTTP are accepted, and an unreadable date is
// treated as if the header were absent.
TEST_F(FileSenderTest, ModificationValidators) {
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT", 304},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"If-Modified-Since: Tuesday, 14-Nov-23 22:13:21 GMT", 304},
      {"If-Modified-Since: Tue Nov 14 22:13:21 2023", 304},
      {"If-Modified-Since: not a date", 200},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT", 412},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:20 GMT", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto a = get("clip.MOV", c.header + "\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a->body, "");
    }
  }
}

// The extension is taken from the last path component, so the dot in "dir.d/file" does not count,
// and ".mp4" is a name without an extension. Whatever has no known extension falls back to the
// generic binary type.
TEST(MediaTypes, ByExtensionIgnoringCase) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.png", "image/png"},
               {"a.heic", "image/heic"}, {"a.mp4", "video/mp4"},    {"a.m4v", "video/x-m4v"},
               {"a.mkv", "video/x-matroska"}, {"a.webm", "video/webm"}, {"a.avi", "video/x-msvideo"},
               {"a.mpg", "video/mpeg"}, {"a.ogv", "video/ogg"},    {".mp4", "application/octet-stream"},
               {"a.unknownext", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(http::media_type_for(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace tovimar
