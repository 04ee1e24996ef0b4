#pragma once
// The pieces every ffmpeg run of a render shares: the command head, the run
// with its error texts, and the tail of the error output shown to the user.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/process.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// The last four non-blank lines of an error output joined by " | ", or "未知错误".
std::string stderr_tail(std::string_view bytes);

// ffmpeg (found beside the executable first) with "-nostdin -v error -y", run in `cwd`.
ProcessCommand ffmpeg_command(const fs::path& cwd);

// Runs one step to its end. A start failure is "ffmpeg 启动失败：{}" (or the bare start
// error when `bare_start_error`); a failed run, or one that leaves no `product`,
// is `failed(stderr_tail)`.
Status run_ffmpeg_step(const ProcessCommand& cmd, const fs::path& product,
                       const std::function<std::string(const std::string&)>& failed, bool bare_start_error = false);

}  // namespace tovimar
