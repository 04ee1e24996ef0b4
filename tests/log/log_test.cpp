/*
 * Tests the log's filter, line format, thread behaviour and file rotation, then the hook that
 * reports an uncaught exception. The file tests share one pattern: init_logging on a temporary
 * folder, write records, shutdown_logging, then read the files back. The logger is global state,
 * so each such test starts and shuts it down itself. The rotation tests rely on exact byte counts,
 * so a change to the line format or the size limit shows up there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "log/escape.hpp"
#include "log/log.hpp"
#include "log/panic.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using test::read_text;

// 5 * 1024 * 1024 bytes. It must equal the logger's own limit, as the rotation tests fill files to
// exactly this size.
constexpr std::size_t kMaxFileSize = 5'242'880;

// Sends standard output to /dev/null while it lives (the rotation tests write megabytes).
class QuietStdout {
 public:
  QuietStdout() {
    // Text already buffered must reach the real output before descriptor 1 is redirected.
    std::fflush(stdout);
    // Keeps a second descriptor for the original output, which the destructor restores and closes.
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    // Flushed while output still goes to /dev/null; otherwise buffered text would appear after the
    // restore.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A final line break does not produce an empty last element, so the size equals the number of
// records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Logging, FilterAdmitsWarnEverywhereAndInfoFromOurTargets) {
  struct Row {
    std::string_view target;
    LogLevel level;
    // Warnings and errors pass from any target. Info passes for "tovimar_lib" itself, for targets
    // below it after "::", and for exactly "frontend"; so "tovimar_library" and "frontend::x" are
    // refused despite their matching beginnings.
    bool written;
  } rows[] = {
      {"tovimar_lib::index::faces", LogLevel::info, true},
      {"tovimar_lib", LogLevel::info, true},
      {"frontend", LogLevel::info, true},
      {"frontend", LogLevel::debug, false},
      {"tovimar_lib::applog", LogLevel::debug, false},
      {"tovimar_lib::applog", LogLevel::trace, false},
      {"webkit::shell", LogLevel::info, false},
      {"tovimar_library", LogLevel::info, false},
      {"frontend::x", LogLevel::info, false},
      {"webkit::shell", LogLevel::warn, true},
      {"hyper", LogLevel::error, true},
  };
  for (const auto& r : rows) EXPECT_EQ(log_enabled(r.target, r.level), r.written) << r.target;
}

TEST(Logging, FileLinesHaveTheSystemFormatAndOnlyAdmittedRecords) {
  // Neither "nested" nor "logs" exists yet, so init_logging has to create the parents as well.
  fs::path dir = test::make_temp_dir("logs") / "nested" / "logs";
  init_logging(dir);
  ASSERT_TRUE(fs::exists(dir / "Tovimar.log"));  // made at once, before any record
  log_info("tovimar_lib::applog", "Tovimar {} starting", "1.6.1");
  log_info("webkit::shell", "not written");
  log_debug("frontend", "not written");
  log_warn("webkit::shell", "two\nlines");
  log_error("frontend", "{}%", 100);
  // The file is closed to further records here; the error logged next must not appear in it.
  shutdown_logging();
  log_error("tovimar_lib::applog", "after shutdown: standard output only");

  std::string text = read_text(dir / "Tovimar.log");
  // The groups are date, level, target and message, in this order.
  std::regex line(R"(^\[(\d{4}-\d{2}-\d{2})\]\[\d{2}:\d{2}:\d{2}\]\[([A-Z]+)\]\[([^\]]+)\] (.*)$)");
  auto lines = lines_of(text);
  // Of the records sent before the shutdown, the info from webkit::shell and the debug are
  // filtered out, which leaves three.
  ASSERT_EQ(lines.size(), 3u) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[2], "INFO");
  EXPECT_EQ(m[3], "tovimar_lib::applog");
  EXPECT_EQ(m[4], "Tovimar 1.6.1 starting");
  // Local date.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &tm);
  EXPECT_EQ(m[1], today);
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[2], "WARN");
  EXPECT_EQ(m[4], "two\\nlines");  // a record is one line: its line breaks are escaped
  ASSERT_TRUE(std::regex_match(lines[2], m, line));
  EXPECT_EQ(m[2], "ERROR");
  EXPECT_EQ(m[3], "frontend");
  EXPECT_EQ(m[4], "100%");
}

TEST(Logging, LinesFromManyThreadsNeverInterleave) {
  fs::path dir = test::make_temp_dir("logs");
  init_logging(dir);
  {
    // Lives in an inner block so that standard output is restored before the assertions report
    // anything.
    QuietStdout quiet;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 300; ++i) log_info("tovimar_lib::test", "thread {} record {} {}", t, i, std::string(200, 'x'));
      });
    for (auto& t : threads) t.join();
  }
  shutdown_logging();
  auto lines = lines_of(read_text(dir / "Tovimar.log"));
  // 4 threads with 300 records each.
  ASSERT_EQ(lines.size(), 1200u);
  // The pattern covers the whole line, including exactly 200 x's, so a line cut short or mixed
  // with another fails.
  std::regex line(R"(^\[[-\d]{10}\]\[[:\d]{8}\]\[INFO\]\[tovimar_lib::test\] thread \d record \d+ x{200}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

// Moved-aside files, oldest first by the date, time and counter in their names.
std::vector<fs::path> rotated_in(const fs::path& dir) {
  // The counter is optional; it keeps names apart when files are moved aside in the same second.
  std::regex name(R"(^Tovimar_(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})(?:_(\d+))?\.log$)");
  std::vector<std::tuple<std::string, unsigned long, fs::path>> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // The file in use is not a moved-aside one.
    if (n == "Tovimar.log") continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(n, m, name)) << n;
    // The counter is compared as a number, so _10 comes after _2; a name without one counts as 0
    // and sorts first within its second.
    found.emplace_back(m[1].str(), m[2].matched ? std::stoul(m[2].str()) : 0, e.path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::get<2>(f));
  return out;
}

TEST(Logging, RotatesBeyondTheLimitAndKeepsTheThreeNewestMovedAsideFiles) {
  const std::string target = "tovimar_lib::applog";
  // Only the length matters: date and time have fixed widths, so any sample will do. With this
  // target it is 50 bytes.
  const std::size_t prefix = std::string("[2025-03-07][09:05:31][INFO][" + target + "] ").size();
  // Lines stay under the per-message cap, and a whole number of them fills the file exactly.
  const std::size_t per_file = 512;
  static_assert(kMaxFileSize % 512 == 0 && kMaxFileSize / 512 < kMaxLogMessageBytes);
  // 5242880 / 512 = 10240 bytes for each line, line break included.
  const std::size_t line_size = kMaxFileSize / per_file;
  auto record = [&](int seq) {
    std::string msg = fmt::format("seq={:04} ", seq);
    // Pads the message to fill the line: 10240 - 50 for the prefix - 1 for the line break - 9 for
    // "seq=0000 " leaves 10180 filler letters.
    msg.append(line_size - prefix - 1 - msg.size(), 'r');
    QuietStdout quiet;  // only around the write: failures below must still reach the output
    log_info(target, "{}", msg);
  };
  fs::path dir = test::make_temp_dir("logs");
  init_logging(dir);

  int seq = 0;
  for (; seq < int(per_file); ++seq) record(seq);
  EXPECT_EQ(fs::file_size(dir / "Tovimar.log"), kMaxFileSize);  // exactly at the limit: not beyond it
  EXPECT_TRUE(rotated_in(dir).empty());

  // Record 512 no longer fits, so the full file is moved aside first and the new one holds this
  // record alone.
  record(seq++);
  auto rotated = rotated_in(dir);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(fs::file_size(rotated[0]), kMaxFileSize);
  EXPECT_EQ(fs::file_size(dir / "Tovimar.log"), line_size);

  // Many rotations, most within one second: names stay unique, the three newest remain.
  const int total = int(5 * per_file + 1);
  for (; seq < total; ++seq) record(seq);
  shutdown_logging();
  rotated = rotated_in(dir);
  ASSERT_EQ(rotated.size(), 3u);
  std::string all;
  // Joined oldest first with the current file last, so the records should run on without a gap.
  for (const auto& p : rotated) all += read_text(p);
  all += read_text(dir / "Tovimar.log");
  auto lines = lines_of(all);
  ASSERT_EQ(lines.size(), 3 * per_file + 1);  // 3 full files and one line
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_NE(lines[i].find(fmt::format("seq={:04} ", 2 * per_file + i)), std::string::npos) << i;
}

TEST(Logging, AppendsToTheFileOfAnEarlierRun) {
  fs::path dir = test::make_temp_dir("logs");
  // Leaves 10 bytes of room, less than any line needs, so the first record triggers a rotation.
  // That works only if the existing size is counted at start, and the earlier content must survive
  // whole.
  test::write_text(dir / "Tovimar.log", std::string(kMaxFileSize - 10, 'e'));
  init_logging(dir);
  log_warn("x", "this line does not fit");
  shutdown_logging();
  auto rotated = rotated_in(dir);
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(fs::file_size(rotated[0]), kMaxFileSize - 10);
  EXPECT_NE(read_text(dir / "Tovimar.log").find("this line does not fit"), std::string::npos);
}

TEST(PanicHook, ThreadNames) {
  // The name "main" is tied to the thread that makes this call.
  mark_main_thread();
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  // Each thread reads its own name, and the join makes the captured string ready to read.
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    set_current_thread_name("runtime-worker");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(named, "runtime-worker");
}

TEST(PanicHook, DescriptionNamesTheLocationAndTheMessage) {
  auto e = std::make_exception_ptr(std::runtime_error("disk full"));
  // The expected texts are built from this object, so the test keeps passing when lines move.
  std::source_location here = std::source_location::current();
  std::string d = panic_description(e, here);
  EXPECT_EQ(d, fmt::format("panicked at {}:{}:{}:\ndisk full", here.file_name(), here.line(), here.column()));
  // A thrown int carries no message, so the text ends after the column, without the colon and line
  // break.
  EXPECT_EQ(panic_description(std::make_exception_ptr(42), here),
            fmt::format("panicked at {}:{}:{}", here.file_name(), here.line(), here.column()));
}

TEST(PanicHookDeathTest, ExceptionEscapingAThreadLogsThePanicLineThenTheDefaultReport) {
  // This style runs the test program afresh for the child instead of only forking, which matters
  // because threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The log escapes the line break inside the description, so the pattern expects a backslash and
  // an n before "boom" on a single line. The C++ library's own report must come after it.
  EXPECT_DEATH(
      {
        ::dup2(2, 1);  // the log's standard output, where the death test reads
        install_panic_hook();
        std::thread([] {
          set_current_thread_name("worker-7");
          // Nothing catches this, so leaving the thread's function calls std::terminate and the
          // join never returns.
          throw std::runtime_error("boom");
        }).join();
      },
      "\\[ERROR\\]\\[tovimar_lib::applog\\] panic in thread 'worker-7': panicked at [^\n]+:\\\\nboom\n"
      ".*terminate called after throwing");
}

}  // namespace
}  // namespace tovimar
