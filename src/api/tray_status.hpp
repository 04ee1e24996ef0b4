#pragma once
// The status line of the status-bar menu ("Tovimar: Idle" at start). The slot is
// process-wide and filled only in menu-bar mode, once the tray's status item exists;
// in window mode every status change is a no-op.
#include <string_view>

namespace tovimar {

class App;

// The tray holds its status item for this application (the text shown goes through its shell).
void hold_tray_status_item(App& app);
// Empties the slot.
void release_tray_status_item();

// Sets the status item's text to "Tovimar: {text}"; nothing when the slot is empty.
void set_tray_status(App& app, std::string_view text);

}  // namespace tovimar
