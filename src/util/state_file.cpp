#include "util/state_file.hpp"

#include "log/log.hpp"

namespace tovimar {

std::string json_text(const nlohmann::ordered_json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_text(const nlohmann::json& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status replace_state_file(const fs::path& path, std::string_view bytes, std::string_view target,
                          const StateFileCheck& check, WriteOptions options) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    if (auto old = read_file_if_exists(path); old && *old) {
      if (auto ok = check(**old); !ok) move_aside_corrupt(path, target, ok.error());
    }
  }
  auto written = write_file_atomic(path, bytes, options);
  if (!written) log_error(target, "cannot write {}: {}", path.string(), written.error());
  return written;
}

void remove_state_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace tovimar
