#pragma once
// The operating system's reason in run_process's start-failure text (the part
// after the program's name), for messages that name the program themselves.
#include <string>
#include <string_view>

namespace tovimar {

std::string start_failure_reason(std::string_view error);

}  // namespace tovimar
