#pragma once
// Panics: an exception that escapes a task, a command or a thread. Each is
// logged as "panic in thread '{}': {}" under `tovimar_lib::applog`.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace tovimar {

// The current thread's name as the panic line gives it ("main", a named worker, or "unnamed").
std::string current_thread_name();
void set_current_thread_name(std::string name);
void mark_main_thread();

// "panicked at {file}:{line}:{column}", then ":\n" and the exception's message when it has one.
// The location is where the panic was caught.
std::string panic_description(std::exception_ptr error,
                              std::source_location where = std::source_location::current());
// The same for a named task: the message is preceded by "{task}: " (the task's name
// alone when the exception carries no message).
std::string task_panic_description(std::string_view task, std::exception_ptr error,
                                   std::source_location where = std::source_location::current());

// Logs "panic in thread '{}': {}" with the current thread's name and the description.
void log_panic(std::string_view description);

// Makes every exception that escapes a thread (std::terminate) log its panic line
// first, then hands over to the terminate handler that was installed before.
void install_panic_hook();

}  // namespace tovimar
