/*
 * Finds, opens and checks the ONNX Runtime library, then shares one API table and environment with
 * the whole process. A session asks ort_runtime, which on first use takes the path chosen by
 * onnx_runtime_library_path and passes it to load_onnx_runtime. The path is fixed once chosen,
 * while g_runtime is filled only after a complete load, under g_load_mutex.
 */
#include "inference/runtime_library.hpp"

#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"
#include "inference/ort_api.hpp"
#include "models_config.hpp"
#include "platform/base_dirs.hpp"

namespace tovimar {

namespace {

constexpr std::string_view runtime_library_log_target = "tovimar_lib::embedder";
// The oldest runtime whose C API this program can use.
constexpr int oldest_minor = 23;

bool runtime_metadata_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Guards g_runtime. It is not recursive, so code holding it must not call load_onnx_runtime.
std::mutex g_load_mutex;
std::optional<OrtRuntime> g_runtime;

// "1.29.0" -> 29 (major versions other than 1 are not understood: 0).
int minor_version(std::string_view v) {
  // The 0 for an unreadable version is below oldest_minor, so "2.0.0" is refused in the same way
  // as an old 1.x.
  if (!v.starts_with("1.")) return 0;
  v.remove_prefix(2);
  int minor = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), minor);
  return ec == std::errc() ? minor : 0;
}

}  // namespace

// The message is copied before ReleaseStatus, which frees the text it points to.
std::string ort_error(const OrtApi* api, OrtStatus* status) {
  if (!status) return {};
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return message;
}

std::string choose_runtime_library(const RuntimeLibraryLookup& lookup) {
  // A library that ships with the program is named by its absolute path.
  auto absolute = [](const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? p : a).string();
  };
  std::string chosen;
  // Files in the two folders must exist to be chosen, whereas the environment value is taken
  // without a check.
  if (lookup.resources_dir && runtime_metadata_exists(*lookup.resources_dir / "onnxruntime" / onnx_runtime_library_name))
    chosen = absolute(*lookup.resources_dir / "onnxruntime" / onnx_runtime_library_name);
  else if (lookup.development_tree &&
           runtime_metadata_exists(*lookup.development_tree / "resources" / "onnxruntime" / onnx_runtime_library_name))
    chosen = absolute(*lookup.development_tree / "resources" / "onnxruntime" / onnx_runtime_library_name);
  else if (lookup.ort_dylib_path)
    chosen = *lookup.ort_dylib_path;
  else
    chosen = onnx_runtime_library_name;
  // With the executable in /opt/app, the value "lib/ort.so" becomes "/opt/app/lib/ort.so" if that
  // exists and otherwise stays "lib/ort.so".
  if (!chosen.starts_with('/') && lookup.executable_dir) {
    fs::path beside = *lookup.executable_dir / chosen;
    if (runtime_metadata_exists(beside)) return beside.string();
  }
  return chosen;
}

const std::string& onnx_runtime_library_path() {
  // A function-local static is initialised once even with several threads calling, so later
  // changes to ORT_DYLIB_PATH have no effect.
  static const std::string path = [] {
    RuntimeLibraryLookup lookup;
    lookup.resources_dir = resources_dir();
    if (build::development_lookups) lookup.development_tree = development_tree();
    if (const char* v = std::getenv("ORT_DYLIB_PATH")) lookup.ort_dylib_path = v;
    lookup.executable_dir = executable_dir();
    return choose_runtime_library(lookup);
  }();
  return path;
}

void locate_onnx_runtime() { (void)onnx_runtime_library_path(); }

Status load_onnx_runtime(const std::string& path) {
  std::lock_guard l(g_load_mutex);
  // A second caller that waited for the lock ends here and uses the first one's library, even if
  // its own path differs.
  if (g_runtime) return {};
  ::dlerror();
  // The old dlerror text is cleared first, so the message below belongs to this call. RTLD_NOW
  // makes unresolved symbols fail here instead of at a later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(fmt::format("The ONNX Runtime library could not be loaded from {}: {}", path,
                            why ? why : "unknown error"));
  }
  auto get_base = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) {
    ::dlclose(handle);
    return fail(fmt::format("{} is not an ONNX Runtime library: it does not export OrtGetApiBase", path));
  }
  const OrtApiBase* base = get_base();
  std::string version = base->GetVersionString();
  int minor = minor_version(version);
  // Tested before GetApi; 1.22.0 gives 22 and is refused, 1.23.0 gives 23 and passes.
  if (minor < oldest_minor) {
    ::dlclose(handle);
    return fail(fmt::format("ONNX Runtime {} at {} is too old: version 1.{} or newer is required", version, path,
                            oldest_minor));
  }
  if (minor > ORT_API_VERSION)
    log_info(runtime_library_log_target, "ONNX Runtime {} is newer than the API version {} this program was built with; using it",
             version, ORT_API_VERSION);
  // Only calls present since the oldest accepted version are made, so an older library is
  // asked for its own API version.
  const OrtApi* api = base->GetApi(std::min<int>(minor, ORT_API_VERSION));
  if (!api) {
    ::dlclose(handle);
    return fail(fmt::format("ONNX Runtime {} at {} does not offer its C API", version, path));
  }
  OrtEnv* env = nullptr;
  if (auto err = ort_error(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "tovimar", &env)); !err.empty()) {
    ::dlclose(handle);
    return fail(err);
  }
  // The library and its environment stay until the process ends.
  g_runtime = OrtRuntime{api, env, version};
  log_info(runtime_library_log_target, "ONNX Runtime {} loaded from {}", version, path);
  return {};
}

Result<const OrtRuntime*> ort_runtime() {
  {
    // This scope ends before load_onnx_runtime takes the same mutex; holding it across the call
    // would deadlock.
    std::lock_guard l(g_load_mutex);
    if (g_runtime) return &*g_runtime;
  }
  TRY_STATUS(load_onnx_runtime(onnx_runtime_library_path()));
  std::lock_guard l(g_load_mutex);
  // The pointer stays valid after unlocking because g_runtime is never reset or replaced once set.
  return &*g_runtime;
}

}  // namespace tovimar
