#pragma once
// The interface's library session, "session.json" in the data folder: the source
// folders it shows and the items it listed for them. The backend stores the
// items without looking inside. Every writer in the process (the interface's
// save_session, adding a folder, the local API's removal route, the deletions after a model change
// or a cache clear) goes through the session lock, so no writer's change is lost.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Session {
  std::vector<std::string> sources;
  json items;  // any JSON value, null included

  bool operator==(const Session&) const = default;
};

// The path of session.json (the data folder is created); nothing when there is no data folder.
std::optional<fs::path> session_path();
inline std::optional<fs::path> session_file_path() { return session_path(); }

// Reads session.json. Nothing when there is no data folder, the file is missing or
// unreadable, or its text is not a session (an object, or a two-element array,
// with `sources` a list of texts, absent meaning empty, and `items` present).
std::optional<Session> load_session_file();

// Replaces session.json with the two values. Errors: "无法定位数据目录", or the
// operating system's text of a failed write.
Status save_session_file(const std::vector<std::string>& sources, const json& items);

// Compact JSON: {"sources":[...],"items":...}, object members in ascending key order.
std::string write_session_json(const Session& session);

// Reads, changes and writes the session under the session lock. `change` receives
// the current session (nothing when there is none or it is unreadable) and answers
// the session to write, or nothing to leave the file as it is.
Status update_session_file(const std::function<std::optional<Session>(std::optional<Session>)>& change);

// Deletes session.json (under the session lock); a missing file is not an error.
void remove_session_file();

// Folder texts. The separator of a text is a backslash when it holds one anywhere, else "/".

// The text's own trailing separators removed; unchanged when nothing would remain ("/" stays "/").
std::string normalize_folder(std::string_view text);
// The form folders are compared in: an absolute "/" path lexically normalised
// ("." and ".." resolved, doubled separators folded), then normalize_folder.
std::string folder_key(std::string_view text);
// True when `path` is the folder (without its trailing separators) or lies below it.
bool path_in_folder(std::string_view path, std::string_view folder);
// The text of an item's `path` member; empty when there is none or it is not a text.
std::string item_path(const json& item);

// The session after a scan of `folder`: the folder's old items replaced by
// `new_items` (appended after the other folders' items; a non-array `items`
// counts as empty), the folder appended to the sources unless one of them has
// the same normalised form.
Session merge_session(const Session& session, std::string_view folder, const std::vector<json>& new_items);
// The session without `folder`: sources whose folder_key equals it and items
// that lie in it are dropped.
Session drop_folder_from_session(const Session& session, std::string_view folder);

}  // namespace tovimar
