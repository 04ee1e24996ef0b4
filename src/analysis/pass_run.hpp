#pragma once
// The run protocol shared by the background analysis passes (speech, captions,
// on-screen text, faces, places).
//
// A pass is described by one AnalysisPassDefinition: its launcher slot, its log
// target and failure text, whether it feeds the text-vector pass, and its run
// body (which keeps its own table or file and sends its own progress event).
// The body sees the application only through PassServices, which the
// application layer builds (app/pass_services). register_pass plugs it into the
// application's PassScheduler (analysis/passes.hpp), which gives the protocol:
//   - at most one run at a time; starts that arrive during a run cause exactly
//     one more run after it (no start is ever lost);
//   - a run that fails is logged once at warn level with the pass's failure
//     text, then `on_failure` runs (a pass that must tell the interface, such as
//     the captions pass with its 0-of-0 event, does it there);
//   - when the pass goes idle after its last run, the text-vector pass is
//     started if the pass feeds it (`feeds_text_vectors`).
//
// The run body itself follows these rules, with the helpers below:
//   - rows of files or frames that left the library, or whose recorded mtime
//     differs from the library's by more than 0.5 s (mtime_differs), are deleted
//     in chunks of 200 keys (delete_keys_in_chunks), failures ignored;
//   - every processed file or frame leaves at least one row (a marker or an
//     empty text) so it is not processed again;
//   - progress goes out as the pass's event {done, total, ...}
//     (emit_pass_progress); the last event of a run with work has done == total;
//     a run without work sends nothing and logs nothing;
//   - heavy steps run on the blocking pool one at a time, each awaited;
//   - a run that wrote rows ends by optimising its table (optimize_quietly);
//   - a failure on one item is a warning for that item, never a failed run.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analysis/passes.hpp"
#include "store/store.hpp"
#include "store/store_handle.hpp"
#include "util/event_sink.hpp"
#include "util/result.hpp"

namespace tovimar {

class CpuBudget;
class LibraryStore;
class PlacesFile;
struct PeopleRegistry;

// What a pass body uses of the application.
struct PassServices {
  // The library store (its connection cached by the application).
  LibraryStore* store = nullptr;
  // Sends an event to the interface; failures are the sink's own business.
  EventSink emit;
  // An existing file of a downloaded model (model id, file name).
  std::function<std::optional<std::filesystem::path>(std::string_view model, std::string_view file)> model_file;
  // places.json and its lock (the places pass).
  PlacesFile* places = nullptr;
  // The people registry's lock (the faces pass).
  PeopleRegistry* people = nullptr;
  // The processor budget every model run and helper program takes its threads from.
  CpuBudget* cpu = nullptr;
};

// Builds the services of one run (supplied by app/).
using PassServicesOf = std::function<PassServices()>;

struct AnalysisPassDefinition {
  AnalysisPass pass;                 // the launcher slot (and its running/again flags)
  std::string_view log_target;       // "tovimar_lib::index::speech"
  std::string_view failure_message;  // "speech index pass failed: {}"
  bool feeds_text_vectors = false;   // start the text-vector pass when idle
  // One run over the library; an error text fails the run.
  std::function<boost::asio::awaitable<Status>(PassServices&)> run;
  // After a failed run has been logged.
  std::function<void(PassServices&)> on_failure = nullptr;
};

// Plugs the pass into the scheduler; a later call replaces it. Each run gets
// fresh services from `services`.
void register_pass(PassScheduler& scheduler, AnalysisPassDefinition definition, PassServicesOf services);

// Keys per delete statement of stale rows.
inline constexpr std::size_t stale_rows_per_delete = 200;

// Whether a recorded modification time no longer matches the library's: the two
// differ by more than 0.5 s (exactly 0.5 is unchanged; NaN compares as unchanged).
bool mtime_differs(double library_mtime, double recorded_mtime);

// Deletes the rows whose `column` is one of `keys`, at most 200 keys per
// statement; failed statements are ignored. Answers the number of statements run.
// Blocking.
std::size_t delete_keys_in_chunks(Table& table, const std::string& column, const std::vector<std::string>& keys);

// Asks the store to optimise the table on the blocking pool; a failure is ignored.
boost::asio::awaitable<void> optimize_quietly(Table table);

// Threads for a helper program (captions, speech): half the cores the program
// may run on, clamped to 2..8; 2 when the count cannot be read.
unsigned helper_thread_count();
unsigned helper_thread_count(unsigned hardware_threads);

// Seconds since `start`, for the "... in {:.1}s" log lines.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace tovimar
