/*
 * Describes escaped exceptions, logs them with the thread's name, and hooks std::terminate so that
 * an uncaught exception is logged before the process ends. The handler passes the current
 * exception through panic_description to log_panic, then calls the handler installed before it.
 */
#include "log/panic.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "log/escape.hpp"
#include "log/log.hpp"

namespace tovimar {

namespace {

thread_local std::string t_thread_name;
// A default id matches no running thread, so "main" is not reported before mark_main_thread()
// runs.
std::atomic<std::thread::id> g_main_thread{};
std::terminate_handler g_previous_terminate = nullptr;
thread_local bool t_in_terminate = false;

// Rethrows to learn the type; an unrecognized type gives an empty text, and the description then
// ends at the location.
std::string exception_message(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return {};
  }
}

[[noreturn]] void panic_terminate() {
  // If logging itself terminates on this thread, the second entry skips it instead of recursing.
  if (!t_in_terminate) {
    t_in_terminate = true;
    if (std::exception_ptr e = std::current_exception())
      log_panic(panic_description(e));
    else
      log_panic(panic_description(nullptr));
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  if (std::this_thread::get_id() == g_main_thread.load()) return "main";
  return "unnamed";
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

std::string panic_description(std::exception_ptr error, std::source_location where) {
  std::string text = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  std::string message = exception_message(error);
  if (!message.empty()) text += ":\n" + message;
  return text;
}

void log_panic(std::string_view description) {
  // The description's line break is part of the panic line's format: written as it is.
  log_record("tovimar_lib::applog", LogLevel::error,
             fmt::format("panic in thread '{}': {}", escape_controls(current_thread_name()), description));
}

void install_panic_hook() {
  static std::once_flag once;
  // Installing twice would return panic_terminate as the previous handler, and it would then call
  // itself.
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(panic_terminate); });
}

}  // namespace tovimar
