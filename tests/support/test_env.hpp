#pragma once
// Every test program runs with its own temporary HOME and XDG folders, made
// fresh per process (CTest runs each test case in its own process).
#include <chrono>
#include <filesystem>
#include <functional>

namespace tovimar::test {

// The temporary root of this test process (HOME points here).
const std::filesystem::path& test_root();

// A fresh, empty folder under the test root.
std::filesystem::path make_temp_dir(const std::string& name);

// Writes a whole file (making its folder).
void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// Empties the application's data and cache folders (tests that share a process start clean).
void clear_app_dirs();

// Waits (up to `limit`) until `done` holds; its last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tovimar::test
