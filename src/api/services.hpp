#pragma once
// What the local API's routes and jobs reach of the application: its event bus
// and status line, the library's folder operations, the searches, the window.
// The application fills it in (app/api_services.hpp); the routes call nothing
// else of it.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "analysis/places/place_list.hpp"
#include "api/jobs.hpp"
#include "index/add_folder.hpp"
#include "index/indexing.hpp"
#include "library/library_summary.hpp"
#include "search/library_search.hpp"
#include "search/people.hpp"
#include "util/result.hpp"

namespace tovimar {
class ModelCatalog;
}  // namespace tovimar

namespace tovimar::api {

struct ApiServices {
  bool headless = false;  // menu-bar mode
  // Starts a detached task on the runtime (a panic in it is logged under `what`).
  std::function<void(std::string_view what, std::function<boost::asio::awaitable<void>()> task)> spawn;
  JobEvents events;

  // Adds a folder to the library (scan, session, announcements, indexing run);
  // the run's progress events carry `run_id`.
  std::function<boost::asio::awaitable<Result<AddedFolder>>(std::string folder, std::string run_id)> add_folder;
  // The library's size when there is a usable library (nothing when there is
  // none, no store, or its vectors are of another model); fails when the store
  // cannot open the table.
  std::function<boost::asio::awaitable<Result<std::optional<LibrarySummary>>>()> library_counts;
  // Removes a source folder and its rows, under the indexing lock.
  std::function<boost::asio::awaitable<Result<IndexCounts>>(std::string folder)> purge_source;

  // The servers' library search; its phrase split and picture search serve the cut too.
  std::shared_ptr<const LibrarySearchServices> search;

  // The models the status lists as installed are those of this catalogue.
  const ModelCatalog* catalog = nullptr;

  // The people the faces pass found, and one person's clips (nothing for an unknown id).
  std::function<boost::asio::awaitable<Result<std::vector<PeopleSummaryEntry>>>()> people;
  std::function<boost::asio::awaitable<Result<std::optional<std::vector<Shot>>>>(std::string id)> person_clips;
  // The located items, named by the reverse geocoder.
  std::function<boost::asio::awaitable<Result<std::vector<PlaceRecord>>>()> places;

  // The page may load files of this folder (and below) from now on.
  std::function<void(const std::string& folder)> allow_window_read;
  // The main window brought to the user.
  std::function<void()> focus_main_window;
  // The id kept for the interface, the window shown, `open-project` announced.
  std::function<void(const std::string& id)> open_project;
};

}  // namespace tovimar::api
