#pragma once
// Model downloads: every file of a catalogue model is fetched from the model server,
// resumed from its `.part` remains, checked against its catalogue digest and only then
// given its final name. Progress goes to the page as `model-download` events.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tovimar {

class App;
struct AppState;

// The error text of a download stopped by `cancel_download`; the page shows no error for it.
inline constexpr std::string_view download_cancelled = "__cancelled__";

// Downloads and verifies every file of the model, then starts the pass that waits for it.
// A second download of an id that is still downloading is refused.
boost::asio::awaitable<Status> download_model_files(App& app, AppState& state, std::string id);

// Sets the cancel flag of a running download; an id that is not downloading changes nothing.
void cancel_model_download(AppState& state, std::string_view id);

// Emits one `model-download` event {id, file, downloaded, total, stage}.
void emit_model_download(App& app, std::string_view id, std::string_view file, std::uint64_t downloaded,
                         std::uint64_t total, std::string_view stage);

}  // namespace tovimar
