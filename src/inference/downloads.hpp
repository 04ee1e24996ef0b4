#pragma once
// Model downloads: every file of a catalogue model is fetched from the model server,
// resumed from its `.part` remains, checked against its catalogue digest and only then
// given its final name. Progress goes to the page as `model-download` events.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/event_sink.hpp"
#include "util/result.hpp"

namespace tovimar {

class ModelCatalog;
class ModelSource;

// The error text of a download stopped by `cancel_download`; the page shows no error for it.
inline constexpr std::string_view download_cancelled = "__cancelled__";

// The downloads running now: model id -> cancel flag.
class ModelDownloads {
 public:
  using CancelFlag = std::shared_ptr<std::atomic<bool>>;

  // The new download's cancel flag; nothing when the id is downloading already.
  CancelFlag begin(const std::string& id);
  void end(const std::string& id);
  bool running(const std::string& id);
  // Sets the cancel flag of a running download; an id that is not downloading changes nothing.
  void cancel(std::string_view id);

 private:
  std::mutex mutex_;
  std::map<std::string, CancelFlag, std::less<>> running_;
};

// What a download uses of the application.
struct DownloadServices {
  ModelDownloads* downloads = nullptr;
  ModelSource* source = nullptr;
  const ModelCatalog* catalog = nullptr;
  EventSink emit;
  // The model's files are all in place (starts the pass that waits for it).
  std::function<void(const std::string& id)> model_ready;
};

// Downloads and verifies every file of the model, then calls model_ready.
// A second download of an id that is still downloading is refused.
boost::asio::awaitable<Status> download_model_files(DownloadServices services, std::string id);

// Emits one `model-download` event {id, file, downloaded, total, stage}.
void emit_model_download(const EventSink& emit, std::string_view id, std::string_view file, std::uint64_t downloaded,
                         std::uint64_t total, std::string_view stage);

}  // namespace tovimar
