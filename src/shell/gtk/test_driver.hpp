#pragma once
// A control socket for the whole-program tests: when the environment variable
// TOVIMAR_TEST_DRIVER names a socket path, the window listens there (mode 0600)
// and runs what a test sends, one JSON object per line, answering one line each:
//   {"eval": "<script>"}          -> {"ok": <the script's value>} or {"error": "..."}
//   {"snapshot": "<file.png>"}    -> {"ok": true}: a PNG of the page as shown
//   {"answer_dialog": "<path>"}   -> {"ok": true}: the next file or folder dialog
//                                    answers this path instead of opening
//   {"dismiss_dialogs": true}     -> {"ok": [texts]}: answers open message dialogs
//   {"last_save_dialog": true}    -> {"ok": {"folder", "name"}}: where the last save dialog opened
//   {"close_window": true}        -> {"ok": true}: as the window's close button
// A normal run never sets the variable, and nothing listens then.
#include <memory>
#include <string>

namespace tovimar {

class GtkShellTestSeam;

class TestDriver {
 public:
  virtual ~TestDriver() = default;
};

// Starts the driver for `shell` when the variable is set; nothing otherwise.
std::unique_ptr<TestDriver> start_test_driver(GtkShellTestSeam& shell);

}  // namespace tovimar
