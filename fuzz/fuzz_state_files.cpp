// The data folder's state files as their readers meet them: the bytes are
// written to one of the files (the first byte picks which) in a private data
// folder and the application's own reader is called, moving aside included.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "analysis/faces/registry.hpp"
#include "analysis/places/places_file.hpp"
#include "editing/project_store.hpp"
#include "library/item_meta.hpp"
#include "library/pending_imports.hpp"
#include "library/session.hpp"
#include "library/settings.hpp"
#include "library/sources.hpp"
#include "log/log.hpp"
#include "platform/base_dirs.hpp"

namespace fs = std::filesystem;

namespace {

struct StateFile {
  const char* name;
  void (*read)();
};

const StateFile files[] = {
    {"settings.json", [] { (void)tovimar::load_settings(); }},
    {"sources.json", [] { (void)tovimar::load_sources(); }},
    {"excluded.json", [] { (void)tovimar::load_excluded(); }},
    {"session.json", [] { (void)tovimar::load_session_file(); }},
    {"pending_imports.json", [] { (void)tovimar::read_pending_imports(); }},
    {"item_meta.json", [] { (void)tovimar::read_item_meta(); }},
    {"places.json", [] { (void)tovimar::PlacesFile().load(); }},
    {"people.json", [] { (void)tovimar::read_registry(); }},
    {"projects/p1.json", [] { (void)tovimar::load_project_by_id("p1"); }},
};

fs::path g_data;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/tovimar-fuzz-state-XXXXXX";
  const fs::path root = ::mkdtemp(templ);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  g_data = *tovimar::ensure_data_dir();
  fs::create_directories(g_data / "projects");
  tovimar::init_logging(root / "logs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const StateFile& f = files[data[0] % std::size(files)];
  const fs::path path = g_data / f.name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  f.read();
  // What the reader set aside or wrote back goes, so every run starts alike.
  std::error_code ec;
  for (const auto& folder : {g_data, g_data / "projects"})
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) fs::remove(it->path(), ec);
  return 0;
}
