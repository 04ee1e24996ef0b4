#pragma once
// Shared helpers of the indexing tests: a headless application with the tiny
// dual encoder installed, solid-colour media and readers of the library table.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "store/store.hpp"
#include "shell/headless/headless_shell.hpp"

namespace tovimar::test {

template <class T>
T run_on(App& app, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::use_future).get();
}

// The tiny dual encoder as the installed model of `model_id`.
void install_dual_encoder(const std::string& model_id = "siglip-b16");

// A still of one solid colour (PNG or JPEG by extension).
std::filesystem::path make_colour_still(const std::filesystem::path& out, const std::string& colour);

// One library row as the tests look at it.
struct StoredFrame {
  std::string video_id, path, name, kind, thumb, source_root;
  double t = 0, mtime = 0;
  std::optional<double> dur;
  std::vector<float> vector;
};

// Every row of `library` (empty when there is no table), in insertion order.
std::vector<StoredFrame> library_rows(App& app);

// 0 red, 1 green, 2 blue: the colour axis a frame's vector points along.
int colour_axis(const std::vector<float>& v);

// The `index-progress` payloads recorded so far.
std::vector<nlohmann::json> progress_events(HeadlessShell& shell);

}  // namespace tovimar::test
