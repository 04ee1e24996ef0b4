#pragma once
// The loaded ONNX Runtime C API, for the modules of this folder only (keeps the
// runtime's header out of everything else).
#include <onnxruntime_c_api.h>

#include <string>

#include "util/result.hpp"

namespace tovimar {

struct OrtRuntime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string version;
};

// The runtime, opened from the located library on first use.
Result<const OrtRuntime*> ort_runtime();

// The message of a failed call (the status is released); empty for success.
std::string ort_error(const OrtApi* api, OrtStatus* status);

}  // namespace tovimar
