#pragma once
// The program's quit as long blocking work sees it. While the application shuts
// down, folder walks and scans stop at their next entry, renders between steps,
// and every child process run through util/process is killed, so a quit is
// never held up by work whose answer nobody waits for any more.
namespace tovimar {

// Marks the quit as begun (from the application's shutdown, before it waits for its work).
void begin_quit();

// Clears the mark once the shutdown has finished (a new application may start in this process).
void end_quit();

// Whether a quit is under way; cheap enough to ask per file or per loop.
bool quit_requested();

// The text a piece of work answers when it stopped for the quit.
inline constexpr const char* quit_stop_message = "stopped: the program is quitting";

}  // namespace tovimar
