#pragma once
// Process-wide mode flags, written once at start-up before the servers start.
namespace tovimar {

// True in menu-bar mode (--headless).
bool headless_flag();
void set_headless_flag(bool headless);

}  // namespace tovimar
