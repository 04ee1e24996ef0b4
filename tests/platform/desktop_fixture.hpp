#pragma once
// A stand-in for xdg-open on PATH that records the arguments of each call, so the
// tests see what the desktop would have been asked to open.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"

namespace tovimar::test {

class FakeOpener {
 public:
  FakeOpener() {
    auto bin = make_temp_dir("fake-bin");
    calls_ = make_temp_dir("opener-calls");
    write_text(bin / "xdg-open",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > \"" + calls_.string() + "/tmp-$$\"\n"
               "mv \"" + calls_.string() + "/tmp-$$\" \"" + calls_.string() + "/call-$$\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  // The argument lines of each call so far (sorted: the calls may run at the same
  // time), waiting up to 10 s for `expected` calls.
  std::vector<std::string> calls(std::size_t expected) const {
    for (int i = 0; i < 200 && count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(calls_))
      if (e.path().filename().string().starts_with("call-")) out.push_back(read_text(e.path()));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(calls_))
      if (e.path().filename().string().starts_with("call-")) ++n;
    return n;
  }
  std::filesystem::path calls_;
  std::string old_path_;
};

}  // namespace tovimar::test
