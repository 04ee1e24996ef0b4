#pragma once
// Starting the application program as a child process.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovimar::test {

// The Tovimar program of this build.
std::string program_path();

// Starts a program with the test's environment; its standard error goes to `stderr_file` when given.
pid_t spawn_program(std::vector<std::string> args, const std::string& stderr_file = "");

// Its exit status; -1 when it did not end within `limit` (then it is killed), -2 when a signal ended it.
int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The log file's text ("" when there is none yet).
std::string log_text();

}  // namespace tovimar::test
