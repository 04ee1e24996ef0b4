#pragma once
// The JSON state files of the data folder share one write path: the text is
// written atomically, and a file already there that its reader could not fully
// use is first moved aside ("<name>.corrupt-<time>", logged) so nothing the user
// had is overwritten unseen.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"
#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

// JSON text of a value: compact when indent is negative, else indented by that
// many spaces. Never throws (bytes that are not UTF-8 are replaced).
std::string json_text(const nlohmann::ordered_json& v, int indent = -1);
std::string json_text(const nlohmann::json& v, int indent = -1);

// Tells whether the text of an existing state file reads completely; the error
// text says why not. It is logged, so it names the kind of fault only and never
// quotes the file's content (text that is not JSON at all is described by the
// state-file reader itself: the kind of syntax error and its line and column).
using StateFileCheck = std::function<Status(std::string_view text)>;

// A state file's text as read.
struct StateFileText {
  std::string text;
  // `check` refused it: the file was moved aside (and logged). The text is still
  // handed over once, so a reader that keeps what it can may write that back.
  bool moved_aside = false;
};

// The largest state file read; a larger one is set aside unread.
inline constexpr std::uint64_t state_file_max_bytes = 64ull << 20;

// Reads a state file and checks it. Nothing when it is missing. A file that
// `check` refuses, or one larger than `max_bytes`, is moved aside at once
// ("<name>.corrupt-<time>", warning under `target`; the text is then empty for
// a file too large). A folder, a symbolic link, a FIFO or anything else but a
// plain file in its place is reported (once per path) and left alone, never
// waited on, and reads as missing.
std::optional<StateFileText> read_state_file(const fs::path& path, std::string_view target,
                                             const StateFileCheck& check,
                                             std::uint64_t max_bytes = state_file_max_bytes);

// Why a state file's text cannot be used, for the log: for text that is not JSON
// the kind of syntax error and its position, otherwise `check_error`.
std::string state_file_problem(std::string_view text, std::string_view check_error);

// Writes `bytes` to `path` atomically. When the file exists and `check` refuses
// its text, the old file is moved aside first (warning under `target`). Anything
// but a plain file in its place is left alone and the write fails. A failed write
// is logged under `target` and answered.
Status replace_state_file(const fs::path& path, std::string_view bytes, std::string_view target,
                          const StateFileCheck& check, WriteOptions options = {});

// Removes a state file (a plain file only); a missing file or a failure is passed over silently.
void remove_state_file(const fs::path& path);

}  // namespace tovimar
