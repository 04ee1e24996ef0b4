#pragma once
// Where ONNX Runtime is loaded from. The library is not linked: it is opened (dlopen)
// when the first session is made, from the first of
//   1. onnxruntime/libonnxruntime.so.1 in the application's resources folder,
//   2. resources/onnxruntime/libonnxruntime.so.1 in the source tree (development builds),
//   3. the inherited ORT_DYLIB_PATH,
//   4. the bare name libonnxruntime.so.1.
// A path not beginning with "/" is taken from the executable's folder when the file is
// there, else passed on as it is (a bare name then goes through the system's library search).
// The choice is made once per process; the environment is only read, never changed.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace tovimar {

class App;
namespace fs = std::filesystem;

inline constexpr const char* onnx_runtime_library_name = "libonnxruntime.so.1";

struct RuntimeLibraryLookup {
  std::optional<fs::path> resources_dir;
  std::optional<fs::path> development_tree;  // only in development builds
  std::optional<std::string> ort_dylib_path;  // the inherited environment value
  std::optional<fs::path> executable_dir;
};

// The path handed to dlopen for these places.
std::string choose_runtime_library(const RuntimeLibraryLookup& lookup);

// Makes the process-wide choice now (before the first session); later calls do nothing.
void locate_onnx_runtime();

// The process-wide choice (made on the first call).
const std::string& onnx_runtime_library_path();

// Opens the library at `path` and checks its version, unless a library is already open
// (it then stays in use until the process ends). A failure is not kept: a later call tries again.
Status load_onnx_runtime(const std::string& path);

}  // namespace tovimar
