/*
 * Keeps a small map from folder to unfinished stage in a JSON file. Both setters go through one
 * function that reads the file, changes a copy and writes it back under a mutex, while plain
 * readers take no lock. One parser serves both the reading and the check handed to the state-file
 * functions, so what counts as a usable file is decided in one place.
 */
#include "library/pending_imports.hpp"

#include <mutex>

#include "platform/base_dirs.hpp"
#include "util/json_records.hpp"
#include "util/state_file.hpp"

namespace tovimar {

namespace {

constexpr std::string_view pending_imports_log_target = "tovimar_lib::index::pending";

std::mutex& pending_lock() {
  static std::mutex m;
  return m;
}

// All or nothing: one value other than the two known texts rejects the whole file.
Result<PendingImports> parse_pending(std::string_view text) {
  nlohmann::json v = TRY(parse_json_text(text));
  if (!v.is_object()) return fail("pending imports are not a JSON object");
  PendingImports marks;
  for (const auto& [folder, stage] : v.items()) {
    if (stage == "scan")
      marks[folder] = PendingStage::scan;
    else if (stage == "index")
      marks[folder] = PendingStage::index;
    else
      return fail("unknown pending stage");
  }
  return marks;
}

Status check_pending(std::string_view text) {
  TRY(parse_pending(text));
  return {};
}

// An empty `stage` erases the mark. The lock spans the read and the write; otherwise two callers
// could start from the same marks and the later write would undo the earlier one.
void change_pending(const std::string& folder, std::optional<PendingStage> stage) {
  std::lock_guard l(pending_lock());
  auto marks = read_pending_imports();
  auto before = marks;
  if (stage)
    marks[folder] = *stage;
  else
    marks.erase(folder);
  if (marks == before) return;
  auto path = pending_imports_path();
  if (!path) return;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [f, s] : marks) out[f] = pending_stage_name(s);
  // A failure is logged by the writer; the marks never fail the scan or the run.
  (void)replace_state_file(*path, json_text(out, 2), pending_imports_log_target, check_pending);
}

}  // namespace

std::string_view pending_stage_name(PendingStage stage) { return stage == PendingStage::scan ? "scan" : "index"; }

std::optional<std::filesystem::path> pending_imports_path() { return state_file_path("pending_imports.json"); }

// Must stay free of pending_lock: change_pending calls it while holding that mutex, which one
// thread cannot lock twice.
PendingImports read_pending_imports() {
  auto path = pending_imports_path();
  if (!path) return {};
  auto text = read_state_file(*path, pending_imports_log_target, check_pending);
  if (!text) return {};
  auto marks = parse_pending(text->text);
  return marks ? std::move(*marks) : PendingImports{};
}

void set_pending_import(const std::string& folder, PendingStage stage) { change_pending(folder, stage); }

void clear_pending_import(const std::string& folder) { change_pending(folder, std::nullopt); }

nlohmann::json pending_imports_list() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [folder, stage] : read_pending_imports()) {
    // "root" sorts before "stage", so the members come out in that order.
    list.push_back({{"root", folder}, {"stage", pending_stage_name(stage)}});
  }
  return list;
}

}  // namespace tovimar
