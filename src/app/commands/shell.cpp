// Small commands between the interface and the desktop or the file system: the
// interface's own log lines, the log folder, web links, showing a file, audio
// durations, which folders and files went missing, installed models and
// cancelling a model download.
#include <sys/stat.h>

#include "app/dispatcher.hpp"
#include "app/library_status.hpp"
#include "log/log.hpp"
#include "media/tools.hpp"
#include "inference/downloads.hpp"
#include "inference/model_files.hpp"
#include "platform/base_dirs.hpp"
#include "platform/desktop_open.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

using Reply = asio::awaitable<Result<json>>;

constexpr std::size_t frontend_message_limit = 4000;  // characters, not bytes

// The first `limit` characters of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  // Counts characters by their first bytes. With limit 2 and the text "aéb" (4 bytes), `a` and the
  // first byte of `é` bring the count to 2, the second byte of `é` is skipped, and the loop stops
  // at `b` with i = 3, giving "aé".
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Tested before counting, and only at the first byte of a character, so the cut never splits
    // one. The result is a view into `text` and must not outlive it.
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  // The text has at most `limit` characters and is returned whole.
  return text;
}

// Any level other than "warn" or "error" is logged as info, including unknown ones, so no message
// is dropped for its level.
LogLevel frontend_level(std::string_view level) {
  if (level == "warn") return LogLevel::warn;
  if (level == "error") return LogLevel::error;
  return LogLevel::info;
}

}  // namespace

void register_shell_commands(CommandTable& t) {
  t.add({"log_frontend", {"level", "message"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto level = ctx.arg<std::string>("level");
           auto message = ctx.arg<std::string>("message");
           log_at("frontend", frontend_level(level), "{}", first_chars(message, frontend_message_limit));
           co_return json(nullptr);
         }});

  t.add({"open_log_dir", {}, Runs::main, [](CommandContext&) -> Reply {
           auto dir = log_dir();
           if (!dir) co_return fail("could not determine the log folder (HOME is not set)");
           std::error_code ec;
           // Creates the folder if nothing has been logged there yet; a folder that already exists
           // is not an error. With `ec` a failure becomes an answer instead of an exception.
           fs::create_directories(*dir, ec);
           if (ec) co_return fail(ec.message());
           auto opened = open_with_default_app(dir->string());
           if (!opened) co_return fail(fmt::format("Could not open the log folder ({}): {}", dir->string(), opened.error()));
           co_return json(nullptr);
         }});

  t.add({"open_external", {"url"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto url = ctx.arg<std::string>("url");
           if (!url.starts_with("https://") && !url.starts_with("http://"))
             co_return fail("Only http(s) URLs can be opened.");
           auto opened = open_with_default_app(url);
           if (!opened) co_return fail(fmt::format("Could not open the browser: {}", opened.error()));
           co_return json(nullptr);
         }});

  t.add({"reveal_item", {"path"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto path = ctx.arg<std::string>("path");
           struct stat st;
           // stat follows symbolic links, so a link whose target is gone counts as missing too.
           if (path.empty() || ::stat(path.c_str(), &st) != 0) co_return fail("The file is no longer on disk.");
           std::error_code ec;
           // A relative path is resolved against the current directory. If that fails, the path is
           // used as it was given.
           fs::path absolute = fs::absolute(path, ec);
           auto shown = reveal_in_file_manager(ec ? fs::path(path) : absolute);
           // Unlike the commands above, a failure to show the file is only logged, and the
           // interface still gets null.
           if (!shown) log_warn("tovimar_lib::commands", "could not show {} in the file manager: {}", path, shown.error());
           co_return json(nullptr);
         }});

  t.add({"audio_duration", {"path"}, Runs::main, [](CommandContext& ctx) -> Reply {
           // The length in seconds; 0 when it cannot be told.
           fs::path path = ctx.arg<std::string>("path");
           // An unreadable file and one with no length both give 0, so callers cannot tell them
           // apart.
           auto probing = [path] { return probe_duration(path).value_or(0.0); };
           double seconds = co_await run_blocking(probing);
           co_return json(seconds);
         }});

  t.add({"library_status", {"sources", "paths"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto sources = ctx.arg<std::vector<std::string>>("sources");
           auto paths = ctx.arg<std::vector<std::string>>("paths");
           auto status = library_status(sources, paths);
           // Both keys are set even when their lists are empty, so the interface can read them
           // without a check.
           json out = json::object();
           out["offline_sources"] = status.offline_sources;
           out["missing_paths"] = status.missing_paths;
           co_return out;
         }});

  t.add({"installed_models", {}, Runs::main, [](CommandContext& ctx) -> Reply {
           co_return json(installed_model_ids(ctx.state().catalog));
         }});

  t.add({"cancel_download", {"state", "id"}, Runs::main, [](CommandContext& ctx) -> Reply {
           auto id = ctx.arg<std::string>("id");
           // The answer is null in every case: it does not tell whether a download with this id
           // was running.
           ctx.state().downloads.cancel(id);
           co_return json(nullptr);
         }});
}

}  // namespace tovimar
