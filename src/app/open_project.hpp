#pragma once
// Bringing the application to the user: showing the main window, handing a
// project to the interface, and what a later launch of the program asks for.
#include <string>
#include <vector>

namespace tovimar {

class App;
class CommandTable;

// Task-bar entry back, window shown, unminimised and focused.
void focus_main_window(App& app);

// Keeps the id for the interface (`take_pending_open` takes it from the
// application state's `pending_open`), shows the window and
// announces `open-project` with the id.
void open_project(App& app, const std::string& id);

// A later launch handed over its arguments (the program's path first).
void on_second_instance(App& app, const std::vector<std::string>& argv);

void register_open_project_commands(CommandTable& table);

}  // namespace tovimar
