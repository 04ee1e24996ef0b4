// The update commands: `check_update` offers a newer release, `install_update`
// installs the release that was offered and restarts the application.
#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "log/log.hpp"
#include "updater/updater.hpp"
#include "util/blocking.hpp"

namespace tovimar {

namespace {

using Reply = asio::awaitable<Result<json>>;

constexpr std::string_view update_log_target = "tovimar_lib::updater";

// Keeps the configuration and headers of a check beside its result, so that an install uses the
// same ones. `release` has three outcomes: an error, success without a release (nothing to
// install), or a release.
struct Check {
  UpdaterConfig config;
  std::vector<std::string> headers;
  Result<std::optional<Release>> release;
};

// A fresh request to the update server. Nothing in the store build, where updates
// come from the store.
asio::awaitable<Check> check_for_update(const UpdateService& updates) {
  // Starts as success without a release, so the early return for the sandboxed build reads as "no
  // update" to both commands.
  Check check{updates.config(), {}, std::optional<Release>()};
  if (is_sandboxed()) co_return check;
  // The job fills `check` in place. The reference holds because the coroutine frame waits for
  // run_blocking, and `check` is not read until then.
  auto job = [&check] {
    check.headers = update_headers(check.config);
    // Needs the headers from the line before. An error here means that no release is fetched.
    auto url = prepare_check(check.config, check.headers);
    if (!url) {
      check.release = fail(url.error());
      return;
    }
    check.release = fetch_release(*url, check.config, check.headers);
    if (!check.release) log_warn(update_log_target, "update check failed: {}", check.release.error());
  };
  co_await run_blocking(job);
  co_return check;
}

json offer(UpdateService& updates, const Release& release) {
  updates.offered.put(release.version);
  log_info(update_log_target, "update available: {}", release.version);
  return json{{"version", release.version}, {"notes", release.notes ? json(*release.notes) : json(nullptr)}};
}

}  // namespace

void register_update_commands(CommandTable& t) {
  t.add({"check_update", {}, Runs::task, [](CommandContext& ctx) -> Reply {
           auto task = check_for_update(ctx.state().updates);
           Check check = co_await std::move(task);
           if (!check.release) co_return fail(check.release.error());
           // The first dereference opens the result, the second the optional inside it; both
           // levels must be checked before `**check.release` is used.
           if (!*check.release) co_return json(nullptr);
           co_return offer(ctx.state().updates, **check.release);
         }});

  t.add({"install_update", {}, Runs::task, [](CommandContext& ctx) -> Reply {
           auto task = check_for_update(ctx.state().updates);
           Check check = co_await std::move(task);
           if (!check.release) co_return fail(check.release.error());
           if (!*check.release) co_return json(nullptr);
           // Refers into `check`, which must stay alive and unchanged until the installation has
           // finished.
           const Release& release = **check.release;
           // The server now offers something the user has not seen: show it instead of installing it.
           if (ctx.state().updates.offered.get() != release.version) co_return offer(ctx.state().updates, release);

           log_info(update_log_target, "installing update {}", release.version);
           auto install = [&check, &release] { return install_release(check.config, check.headers, release); };
           Status installed = co_await run_blocking(install);
           if (!installed) {
             log_error(update_log_target, "update install failed: {}", installed.error());
             co_return fail(installed.error());
           }
           log_info(update_log_target, "update installed, restarting");
           // Reached only after a successful install. An error from here on concerns the restart
           // alone: the new release is already in place.
           Status restarted = check.config.restart(check.config.executable);
           if (!restarted) {
             log_error(update_log_target, "update install failed: {}", restarted.error());
             co_return fail(restarted.error());
           }
           co_return json(nullptr);
         }});
}

}  // namespace tovimar
