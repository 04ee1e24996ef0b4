// Prints the command table as JSON for the interface's contract test:
// [{"name": ..., "keys": [...], "runs": "main" | "task"}, ...] in table order.
#include <cstdio>

#include "app/dispatcher.hpp"

int main() {
  using namespace tovimar;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const CommandSpec& spec : command_table().all()) {
    nlohmann::ordered_json entry;
    entry["name"] = spec.name;
    entry["keys"] = spec.keys;
    entry["runs"] = spec.runs == Runs::main ? "main" : "task";
    out.push_back(std::move(entry));
  }
  std::string text = out.dump(2);
  std::printf("%s\n", text.c_str());
}
