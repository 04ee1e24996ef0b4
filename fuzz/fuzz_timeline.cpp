// The timeline records read from outside: a project file as saved on disk (its
// clips as the exports take them), and the JSON timeline of an export request
// as the page or the local API sends it.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "editing/export_request.hpp"
#include "editing/project_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto project = tovimar::read_project(bytes)) {
    (void)tovimar::project_clips(*project);
    (void)tovimar::project_file_text(*project);
  }
  auto v = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!v.is_discarded()) {
    if (auto req = tovimar::read_json<tovimar::ExportRequest>(v))
      for (const auto& clip : req->clips) (void)tovimar::clip_length(clip);
  }
  return 0;
}
