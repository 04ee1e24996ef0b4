// Values from outside in the log: one record is one line, of bounded length.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "app/setup.hpp"
#include "library/settings.hpp"
#include "log/escape.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The start-up line carries the settings' model id, which any file writer controls.
TEST(LogValues, StartUpLineWithAForgedModelIdIsOneLine) {
  test::write_text(*ensure_data_dir() / "settings.json",
                   R"({"model_id": "m\r\n[2025-01-01][00:00:00][ERROR][tovimar_lib::applog] forged"})");
  auto dir = test::make_temp_dir("logs");
  init_logging(dir);
  log_info("tovimar_lib::applog", "{}", escape_controls(startup_line()));
  shutdown_logging();
  auto lines = lines_of(test::read_text(dir / "Tovimar.log"));
  ASSERT_EQ(lines.size(), 1u) << test::read_text(dir / "Tovimar.log");
  EXPECT_NE(lines[0].find("model=m\\r\\n[2025-01-01]"), std::string::npos) << lines[0];
}

// A huge value makes one bounded line, and the file stays under its rotation size.
TEST(LogValues, LongValuesAreCut) {
  auto dir = test::make_temp_dir("logs");
  init_logging(dir);
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  std::string value(6 << 20, 'x');
  // "model " is 6 bytes: this character straddles the cut, which goes back to its start.
  value.replace(kMaxLogMessageBytes - 7, 2, "é");
  log_error("tovimar_lib::applog", "model {} cannot be loaded", value);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
  shutdown_logging();
  std::string text = test::read_text(dir / "Tovimar.log");
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(text.size(), kMaxLogMessageBytes + 200);
  EXPECT_NE(lines[0].find("xx… (" + std::to_string(value.size() + 23 - (kMaxLogMessageBytes - 1)) +
                          " more bytes not logged)"),
            std::string::npos)
      << lines[0].substr(lines[0].size() - 80);
  EXPECT_EQ(fs::file_size(dir / "Tovimar.log"), text.size());
}

}  // namespace
}  // namespace tovimar
