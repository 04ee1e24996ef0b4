#pragma once
// The local API's view of the application (api/services.hpp), and the
// status-bar menu's "Add Folder…", which starts the API's add-folder job.
#include <memory>

#include "api/services.hpp"

namespace tovimar {

class App;

std::shared_ptr<const api::ApiServices> api_services(App& app);

// Asks for a folder and starts the add-folder job for it; while an `index` job
// runs it only logs "indexing already running: {}".
void tray_add_folder(App& app);

}  // namespace tovimar
