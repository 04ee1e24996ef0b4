/*
 * Gives the test process a private home and offers file and waiting helpers on top of it. Static
 * initialisation creates the root and points HOME and the XDG variables into it, so code that
 * looks up its folders later lands there. Temporary folders live under the same root, which an
 * exit handler deletes unless the environment asks to keep it.
 */
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base_dirs.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

namespace {

fs::path make_root() {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and is read
  // again afterwards.
  std::string templ = (fs::temp_directory_path() / "tovimar-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) std::abort();
  fs::path root(templ);
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "home/.cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "home/.local/state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  fs::create_directories(root / "run");
  // The XDG rules require the runtime folder to be accessible to its owner alone.
  fs::permissions(root / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");
  return root;
}

// Set up before main() so every test sees the temporary HOME; removed at exit.
const fs::path& g_root = test_root();

void remove_root() {
  if (std::getenv("TOVIMAR_KEEP_TEST_ROOT")) return;
  std::error_code ec;
  fs::remove_all(g_root, ec);
}
// Registered after the root path was constructed, so it runs before that path is destroyed.
[[maybe_unused]] const int g_cleanup = std::atexit(remove_root);

}  // namespace

const fs::path& test_root() {
  static const fs::path root = make_root();
  return root;
}

fs::path make_temp_dir(const std::string& name) {
  static int counter = 0;
  // The counter is shared by all names: "a" then "b" give a-1 and b-2.
  fs::path p = test_root() / "tmp" / (name + "-" + std::to_string(++counter));
  fs::create_directories(p);
  return p;
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void clear_app_dirs() {
  std::error_code ec;
  if (auto d = data_dir()) fs::remove_all(*d, ec);
  if (auto c = cache_dir()) fs::remove_all(*c, ec);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asks once more, so a condition that came true during the last sleep still counts.
  return done();
}

}  // namespace tovimar::test
