/*
 * Builds the common head of an ffmpeg command, runs a step to its end, and condenses the error
 * output into one line for its failure message.
 */
#include "editing/render_tools.hpp"

#include <vector>

#include "media/tools.hpp"
#include "util/text.hpp"

namespace tovimar {

std::string stderr_tail(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  std::vector<std::string> kept;
  std::size_t pos = 0;
  // With `<=` the empty piece after a final newline is still visited; being blank, it is dropped.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
    if (!trim_unicode(line).empty()) kept.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  if (kept.empty()) return "未知错误";
  std::string out;
  // With six lines kept the loop starts at index 2; the subtraction is guarded because the size is
  // unsigned.
  for (std::size_t i = kept.size() > 4 ? kept.size() - 4 : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += kept[i];
  }
  return out;
}

ProcessCommand ffmpeg_command(const fs::path& cwd) {
  ProcessCommand cmd = helper_command("ffmpeg");
  cmd.add_args({"-nostdin", "-v", "error", "-y"});
  cmd.cwd = cwd;
  return cmd;
}

Status run_ffmpeg_step(const ProcessCommand& cmd, const fs::path& product,
                       const std::function<std::string(const std::string&)>& failed, bool bare_start_error) {
  auto out = run_process(cmd, {.keep_stdout = false});
  if (!out) return fail(bare_start_error ? out.error() : "ffmpeg 启动失败：" + out.error());
  std::error_code ec;
  // A successful exit without the product still counts as failure. Taking `ec` makes an error in
  // the existence check read as absent instead of throwing.
  if (!out->success() || !fs::exists(product, ec)) return fail(failed(stderr_tail(out->stderr_text)));
  return {};
}

}  // namespace tovimar
