#pragma once
// Shared helpers of the speech tests: the tiny whisper model, the folder that
// puts whisper-cli on PATH, spoken clips, and a seeded library table.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "analysis/pass_run.hpp"
#include "app/app.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tovimar::test {

// The tiny whisper model (written once per test process).
const std::filesystem::path& tiny_whisper_model();
// Installs it as the downloaded "whisper-base" model.
void install_whisper_model();
// A folder holding only a link to the built whisper-cli.
const std::filesystem::path& whisper_tools_dir();
// PATH with (or without) that folder in front.
void put_whisper_on_path(bool present);

// An H.264 clip with espeak-ng speaking `words` as its sound track.
std::filesystem::path make_spoken_clip(const std::filesystem::path& out, const std::string& words);

struct SeedRow {
  std::string path, kind;
  double t = 0;
  double mtime = 0;
};
// Writes the rows into the `library` table (created when missing).
void seed_library(App& app, const std::vector<SeedRow>& rows);

template <class T>
T run_on(App& app, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::use_future).get();
}

// Files left in the cache folder's "asr" work folder.
std::vector<std::string> asr_work_files();

}  // namespace tovimar::test
