#pragma once
// Child processes. Every helper program (ffmpeg, ffprobe, whisper-cli,
// tovimar-caption) is started through here: an argument vector, never a shell
// line; standard input from /dev/null unless text is piped in; standard output
// and standard error read together as they arrive, so neither pipe can stall
// the child; a time-out and a cancel token that kill the child (and anything it
// started) and always reap it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"
#include "util/text.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// What to start. A program without a slash is looked up on PATH when it starts.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args = {};
  std::optional<fs::path> cwd = std::nullopt;
  // Added to (or replacing) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Inherited variables whose names start with one of these are not passed on.
  std::vector<std::string> drop_env_prefixes = {};

  ProcessCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  ProcessCommand& add_args(std::initializer_list<std::string_view> list) {
    for (auto a : list) args.emplace_back(a);
    return *this;
  }
};

// Shared between a running child and whoever may stop it (another thread, a task).
// Cancelling before the child starts makes the run end at once.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend class ChildRun;
  // Registers a started child; answers false (and kills it) when already cancelled.
  bool attach(int pid);
  void detach();

  mutable std::mutex m_;
  bool cancelled_ = false;
  int pid_ = -1;
};

// Called with each complete line (without its line break) as it arrives; a final
// unterminated line is delivered at the end. Answer false to stop the child.
using LineHandler = std::function<bool(std::string_view line)>;
// Called with each piece of raw output as it arrives (binary output such as
// decoded audio). Answer false to stop the child.
using ChunkHandler = std::function<bool(std::string_view bytes)>;

struct ProcessOptions {
  // Written to the child's standard input, which is then closed. Without it the
  // child's standard input is /dev/null.
  std::optional<std::string> stdin_data = std::nullopt;
  // Killed when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // Killed when its standard output stays silent this long, counted from the
  // start and again from each piece of output (a child that hangs on one item).
  std::optional<std::chrono::milliseconds> silence_timeout = std::nullopt;
  std::shared_ptr<CancelToken> cancel = nullptr;
  LineHandler on_stdout_line = nullptr;
  LineHandler on_stderr_line = nullptr;
  ChunkHandler on_stdout_chunk = nullptr;
  // Whether the outputs are also kept in ProcessOutput (they are by default).
  bool keep_stdout = true;
  bool keep_stderr = true;
};

struct ProcessOutput {
  int exit_code = -1;   // when it exited normally
  int signal = 0;       // when a signal ended it
  bool timed_out = false;
  bool cancelled = false;  // by the token or by a line handler
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return signal == 0 && exit_code == 0 && !timed_out && !cancelled; }
  // "exit status 1", "killed by signal 9", "timed out", "cancelled".
  std::string status_text() const;
};

// Runs the command to its end and answers what it did. Fails only when the
// child could not be started (the text names the program and the reason).
// An ffmpeg or ffprobe run first waits for a slot of the media run gate
// (util/media_runs.hpp).
Result<ProcessOutput> run_process(const ProcessCommand& command, const ProcessOptions& options = {});

// The same on the blocking pool, awaited from a task.
boost::asio::awaitable<Result<ProcessOutput>> run_process_async(ProcessCommand command, ProcessOptions options = {});

}  // namespace tovimar
