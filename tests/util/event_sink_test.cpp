#include <gtest/gtest.h>

#include <stdexcept>

#include "log/log.hpp"
#include "support/test_env.hpp"
#include "util/event_sink.hpp"

namespace tovimar {
namespace {

// A delivery that throws stops at the sink: the sender goes on and the failure is
// in the log, naming the event.
TEST(EventSink, LogsItsOwnDeliveryFailures) {
  const auto dir = test::make_temp_dir("event-sink-log");
  init_logging(dir);
  int delivered = 0;
  EventSink failing = [&](std::string_view event, const nlohmann::json&) {
    ++delivered;
    if (event == "index-progress") throw std::runtime_error("page is gone");
    throw 7;
  };
  EXPECT_NO_THROW(failing("index-progress", nlohmann::json{{"done", 1}}));
  EXPECT_NO_THROW(failing("library-changed", nlohmann::json("/media")));
  EXPECT_NO_THROW(EventSink{}("scan-progress", nlohmann::json::object()));  // an empty sink drops the event
  shutdown_logging();
  EXPECT_EQ(delivered, 2);
  const std::string log = test::read_text(dir / "Tovimar.log");
  EXPECT_NE(log.find("index-progress not sent: page is gone"), std::string::npos) << log;
  EXPECT_NE(log.find("library-changed not sent"), std::string::npos) << log;
}

}  // namespace
}  // namespace tovimar
