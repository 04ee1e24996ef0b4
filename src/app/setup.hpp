#pragma once
// The one-time setup step after the core is built (which already set the
// headless flag and started the local API): window or menu-bar mode, a project
// to open, the start-up line, the cache folders.
#include <filesystem>
#include <string>

#include "app/run.hpp"

namespace tovimar {

class App;

void setup_app(App& app, const StartOptions& options);

// The start-up line (without the log prefix).
std::string startup_line();


// A status-bar menu item was chosen.
void on_tray_menu(App& app, std::string_view id);

}  // namespace tovimar
