#pragma once
// "pending_imports.json": the library folders left half-imported. The folder
// scan marks a folder "scan", the indexing run "index"; a run that succeeds and
// the removal of the folder clear the mark. At start the interface reads the
// marks and finishes what is left.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovimar {

enum class PendingStage { scan, index };

std::string_view pending_stage_name(PendingStage stage);

using PendingImports = std::map<std::string, PendingStage>;  // ordered by folder bytes

// In the data folder (created); nothing when there is none.
std::optional<std::filesystem::path> pending_imports_path();
// Empty when the file is missing, unreadable, not an object of stages, or names an unknown stage.
PendingImports read_pending_imports();
// Each is one read-change-write under a process-wide lock; the file is rewritten
// only when the marks change. They never fail their caller: a write problem is
// logged and the old file stays.
void set_pending_import(const std::string& folder, PendingStage stage);
void clear_pending_import(const std::string& folder);

// The `pending_imports` command's answer: [{"root", "stage"}...] by folder.
nlohmann::json pending_imports_list();

}  // namespace tovimar
