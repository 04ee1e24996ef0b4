#pragma once
// Work that may block or run without end (a read of a FIFO, of /dev/zero), run
// where it cannot take the test program with it.
#include <chrono>
#include <functional>

namespace tovimar::test {

// Runs `work` in a forked child process: true when it answered true within
// `limit`; a child still running then is killed.
bool ends_within(const std::function<bool()>& work, std::chrono::milliseconds limit);

}  // namespace tovimar::test
