#pragma once
// The JSON state files of the data folder share one write path: the text is
// written atomically, and a file already there that its reader could not fully
// use is first moved aside ("<name>.corrupt-<time>", logged) so nothing the user
// had is overwritten unseen.
#include <filesystem>
#include <functional>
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
// text says why not (it is logged, so it must not quote the file's content).
using StateFileCheck = std::function<Status(std::string_view text)>;

// Writes `bytes` to `path` atomically. When the file exists and `check` refuses
// its text, the old file is moved aside first (warning under `target`). A failed
// write is logged under `target` and answered.
Status replace_state_file(const fs::path& path, std::string_view bytes, std::string_view target,
                          const StateFileCheck& check, WriteOptions options = {});

// Removes a state file; a missing file or a failure is passed over silently.
void remove_state_file(const fs::path& path);

}  // namespace tovimar
