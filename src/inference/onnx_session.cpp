/*
 * Turns ONNX models into CPU sessions and runs them through the runtime's C API. The open and
 * build functions end in make_session, which fetches the loaded runtime, applies the settings,
 * creates the session and records its input and output descriptions in Impl. A run wraps the
 * caller's tensors as runtime values, asks for the named outputs and copies them into buffers of
 * its own. Failed API calls become Result errors through ORT_TRY, while Owned and Guard release
 * runtime objects on early returns as well as normal ones.
 */
#include "inference/onnx_session.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "log/log.hpp"
#include "inference/ort_api.hpp"

namespace tovimar {

namespace {

constexpr std::string_view onnx_session_log_target = "tovimar_lib::embedder";

// Element types without a TensorType, such as strings or doubles, give nullopt; describe_tensors
// and run treat that case differently.
std::optional<TensorType> from_ort(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return TensorType::float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return TensorType::float16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return TensorType::int64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return TensorType::int32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return TensorType::int8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return TensorType::uint8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return TensorType::boolean;
    default: return std::nullopt;
  }
}

ONNXTensorElementDataType to_ort(TensorType t) {
  switch (t) {
    case TensorType::float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case TensorType::float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case TensorType::int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case TensorType::int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case TensorType::int8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
    case TensorType::uint8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
    case TensorType::boolean: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
  }
  // Reached only by a value outside the enum, since the switch covers each enumerator.
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// Releases an ORT object when it goes out of scope.
template <class T>
struct Owned {
  const OrtApi* api;
  // Its address is passed to the API call that creates the object. It stays null until then, so a
  // failed creation releases nothing.
  T* p = nullptr;
  void (*release)(T*);
  ~Owned() {
    if (p) release(p);
  }
};

// Returns from the enclosing function when the call fails, with the runtime's message as the
// error. The do/while makes it a single statement, so it can follow an `if` without braces, as in
// make_session.
#define ORT_TRY(api, call)                                                          \
  do {                                                                              \
    if (auto ort_message_ = ort_error(api, (call)); !ort_message_.empty()) return fail(ort_message_); \
  } while (0)

struct TensorShape {
  std::optional<TensorType> type;
  std::vector<std::int64_t> shape;
};

// Copies the element type and dimensions out of `info`, which stays owned by the caller. The
// dimension count is asked first because GetDimensions fills a buffer that must already have that
// size: a {1, 3, 224, 224} tensor gives dims = 4, then four values.
Result<TensorShape> shape_of(const OrtApi* api, const OrtTensorTypeAndShapeInfo* info) {
  TensorShape out;
  ONNXTensorElementDataType et;
  ORT_TRY(api, api->GetTensorElementType(info, &et));
  out.type = from_ort(et);
  size_t dims = 0;
  ORT_TRY(api, api->GetDimensionsCount(info, &dims));
  out.shape.resize(dims);
  ORT_TRY(api, api->GetDimensions(info, out.shape.data(), dims));
  return out;
}

}  // namespace

// Bytes per element. run uses it both to check input sizes and to work out how many bytes of an
// output to copy.
std::size_t tensor_type_size(TensorType type) {
  switch (type) {
    case TensorType::float32: return 4;
    case TensorType::float16: return 2;
    case TensorType::int64: return 8;
    case TensorType::int32: return 4;
    case TensorType::int8:
    case TensorType::uint8:
    case TensorType::boolean: return 1;
  }
  return 1;
}

// Owns the runtime session. `api` must be set before `session`, because the destructor releases
// the session through it; make_session does so, and a failure after creation therefore still frees
// the session.
struct OnnxSession::Impl {
  const OrtApi* api = nullptr;
  OrtSession* session = nullptr;
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;
  ~Impl() {
    if (session) api->ReleaseSession(session);
  }
};

// The special members are defined here, after Impl, because destroying a unique_ptr needs the
// complete type. A moved-from session has a null impl_ and may only be assigned to or destroyed.
OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::OnnxSession(OnnxSession&&) noexcept = default;
OnnxSession& OnnxSession::operator=(OnnxSession&&) noexcept = default;
OnnxSession::~OnnxSession() = default;
const std::vector<TensorInfo>& OnnxSession::inputs() const { return impl_->inputs; }
const std::vector<TensorInfo>& OnnxSession::outputs() const { return impl_->outputs; }

namespace {

// Describes the model's inputs or, when `inputs` is false, its outputs, in the order of the
// model's own indexes.
Result<std::vector<TensorInfo>> describe_tensors(const OrtApi* api, OrtSession* session, bool inputs) {
  OrtAllocator* alloc = nullptr;
  ORT_TRY(api, api->GetAllocatorWithDefaultOptions(&alloc));
  size_t count = 0;
  ORT_TRY(api, inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count));
  std::vector<TensorInfo> out;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    ORT_TRY(api, inputs ? api->SessionGetInputName(session, i, alloc, &name)
                        : api->SessionGetOutputName(session, i, alloc, &name));
    TensorInfo info;
    // The name is allocated by the runtime, so it is copied before being handed back to the same
    // allocator. A failure to free it is not treated as an error; ort_error only releases the
    // status.
    info.name = name;
    ort_error(api, api->AllocatorFree(alloc, name));
    Owned<OrtTypeInfo> type{api, nullptr, api->ReleaseTypeInfo};
    ORT_TRY(api, inputs ? api->SessionGetInputTypeInfo(session, i, &type.p)
                        : api->SessionGetOutputTypeInfo(session, i, &type.p));
    // Points into `type` and is not released separately, so `type` has to outlive its use.
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    ORT_TRY(api, api->CastTypeInfoToTensorInfo(type.p, &tensor));
    if (tensor) {  // sequences and maps keep an empty shape
      auto s = TRY(shape_of(api, tensor));
      // An element type unknown to from_ort is listed as float32 here, so a float32 entry alone
      // does not prove the model's real type.
      info.type = s.type.value_or(TensorType::float32);
      info.shape = std::move(s.shape);
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Makes a session from a file or from bytes.
Result<OnnxSession> make_session(const fs::path* file, std::span<const std::byte> bytes,
                                 const SessionSettings& settings) {
  // The first session loads the runtime library here; a load failure is returned before any
  // session object exists.
  const OrtRuntime* rt = TRY(ort_runtime());
  const OrtApi* api = rt->api;
  // Needed only while the session is created, and released when this function returns.
  Owned<OrtSessionOptions> options{api, nullptr, api->ReleaseSessionOptions};
  ORT_TRY(api, api->CreateSessionOptions(&options.p));
  if (!settings.cpu_memory_arena) ORT_TRY(api, api->DisableCpuMemArena(options.p));
  if (!settings.memory_pattern) ORT_TRY(api, api->DisableMemPattern(options.p));
  if (!settings.allow_spinning)
    ORT_TRY(api, api->AddSessionConfigEntry(options.p, "session.intra_op.allow_spinning", "0"));
  // Basic, extended and layout optimisations.
  ORT_TRY(api, api->SetSessionGraphOptimizationLevel(options.p, static_cast<GraphOptimizationLevel>(3)));
  ORT_TRY(api, api->SetIntraOpNumThreads(options.p, settings.intra_op_threads));
  // Created before the session so that its destructor owns the handle from the moment the API
  // writes it.
  auto impl = std::make_unique<OnnxSession::Impl>();
  impl->api = api;
  // A null `file` selects the in-memory model; `bytes` is ignored otherwise.
  if (file)
    ORT_TRY(api, api->CreateSession(rt->env, file->c_str(), options.p, &impl->session));
  else
    ORT_TRY(api, api->CreateSessionFromArray(rt->env, bytes.data(), bytes.size(), options.p, &impl->session));
  impl->inputs = TRY(describe_tensors(api, impl->session, true));
  impl->outputs = TRY(describe_tensors(api, impl->session, false));
  return OnnxSession(std::move(impl));
}

}  // namespace

// Inputs are matched to the model by name, so their order is free. Byte counts are checked before
// the runtime sees a buffer; names and element types are left for the runtime to check.
Result<std::vector<Tensor>> OnnxSession::run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                             const std::vector<std::string>& output_names) {
  const OrtApi* api = impl_->api;
  Owned<OrtMemoryInfo> memory{api, nullptr, api->ReleaseMemoryInfo};
  // Tells the runtime that the input buffers wrapped below are ordinary CPU memory.
  ORT_TRY(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory.p));

  std::vector<const char*> in_names;
  std::vector<OrtValue*> in_values;
  auto release_values = [api](std::vector<OrtValue*>& values) {
    for (OrtValue* v : values)
      if (v) api->ReleaseValue(v);
    values.clear();
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  };
  // Null entries ask the runtime to allocate the outputs itself; the guard releases them later.
  std::vector<OrtValue*> out_values(output_names.size(), nullptr);
  // Declared after both vectors, so it is destroyed first and still finds them alive. It covers
  // the early returns below, including a failure halfway through wrapping the inputs.
  Guard guard{[&] {
    release_values(in_values);
    release_values(out_values);
  }};

  // Gives empty tensors a non-null address; their length is still passed as 0.
  static std::byte empty_tensor_storage[8];
  for (const auto& [name, tensor] : inputs) {
    std::size_t expected = tensor_type_size(tensor.type);
    // Negative dimensions count as 0. An int64 tensor of shape {2, 3} needs 8 * 2 * 3 = 48 bytes,
    // and one with an empty shape is a scalar of 8 bytes.
    for (auto d : tensor.shape) expected *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
    if (expected != tensor.data.size())
      return fail(fmt::format("input `{}` holds {} bytes but its shape needs {}", name, tensor.data.size(), expected));
    // The runtime value wraps this memory without copying it, so the tensors in `inputs` must stay
    // unchanged until Run returns. The cast is there because the API takes a non-const pointer.
    void* data = tensor.data.empty() ? empty_tensor_storage : const_cast<std::byte*>(tensor.data.data());
    OrtValue* value = nullptr;
    ORT_TRY(api, api->CreateTensorWithDataAsOrtValue(memory.p, data, tensor.data.size(), tensor.shape.data(),
                                                     tensor.shape.size(), to_ort(tensor.type), &value));
    in_values.push_back(value);
    // These pointers refer to strings held by the caller, as do those in out_names, so they remain
    // valid through Run.
    in_names.push_back(name.c_str());
  }
  std::vector<const char*> out_names;
  for (const auto& n : output_names) out_names.push_back(n.c_str());

  ORT_TRY(api, api->Run(impl_->session, nullptr, in_names.data(), in_values.data(), in_values.size(),
                        out_names.data(), out_names.size(), out_values.data()));

  std::vector<Tensor> results;
  for (std::size_t i = 0; i < out_values.size(); ++i) {
    int is_tensor = 0;
    ORT_TRY(api, api->IsTensor(out_values[i], &is_tensor));
    // Sequences and maps can be described by a session but not returned from a run; one such
    // output fails the whole call.
    if (!is_tensor) return fail(fmt::format("output `{}` is not a tensor", output_names[i]));
    Owned<OrtTensorTypeAndShapeInfo> info{api, nullptr, api->ReleaseTensorTypeAndShapeInfo};
    ORT_TRY(api, api->GetTensorTypeAndShape(out_values[i], &info.p));
    auto s = TRY(shape_of(api, info.p));
    // Guessing a type here would give a wrong element size for the copy below, so the run fails
    // instead.
    if (!s.type) return fail(fmt::format("output `{}` has an element type this program does not read", output_names[i]));
    size_t count = 0;
    ORT_TRY(api, api->GetTensorShapeElementCount(info.p, &count));
    Tensor t{*s.type, std::move(s.shape), {}};
    // An output with no elements keeps its shape, such as {0, 4}, and has empty data.
    if (count > 0) {
      void* data = nullptr;
      ORT_TRY(api, api->GetTensorMutableData(out_values[i], &data));
      auto* bytes = static_cast<const std::byte*>(data);
      // Copied because the guard releases the runtime's buffer on return. A float32 output of
      // shape {1, 384} copies 384 * 4 = 1536 bytes.
      t.data.assign(bytes, bytes + count * tensor_type_size(t.type));
    }
    results.push_back(std::move(t));
  }
  return results;
}

Result<OnnxSession> open_session(const fs::path& model_dir, std::string_view file, bool accelerated,
                                 int intra_op_threads) {
  // No accelerated execution provider exists on this platform: `accelerated` adds nothing.
  (void)accelerated;
  // The int argument selects the overload that changes only the thread count.
  return open_session_file(model_dir / std::string(file), intra_op_threads);
}

Result<OnnxSession> open_session_file(const fs::path& path, const SessionSettings& settings) {
  struct stat st;
  // Checked before the runtime is loaded, so a missing model is reported as such even where no
  // runtime library can be opened.
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("File at `{}` does not exist", path.string()));
  return make_session(&path, {}, settings);
}

Result<OnnxSession> build_session(const fs::path& model_dir, std::string_view file, int intra_op_threads) {
  // The variable's presence alone counts; its value is not looked at.
  bool accelerated = std::getenv("TOVIMAR_DEMO") == nullptr;
  auto first = open_session(model_dir, file, accelerated, intra_op_threads);
  // A missing file also counts as a failed first attempt, so it is logged and tried once more
  // before its error is returned.
  if (first) return first;
  log_warn(onnx_session_log_target, "accelerated session for {} failed ({}); falling back to CPU", file, first.error());
  return open_session(model_dir, file, false, intra_op_threads);
}

Result<OnnxSession> open_session_from_bytes(std::span<const std::byte> model) {
  return make_session(nullptr, model, {});
}

// Separates three results: an error when a call fails, nullopt when the key is absent, and a
// string, possibly empty, when it is present.
Result<std::optional<std::string>> OnnxSession::custom_metadata(std::string_view key) const {
  const OrtApi* api = impl_->api;
  Owned<OrtModelMetadata> metadata{api, nullptr, api->ReleaseModelMetadata};
  ORT_TRY(api, api->SessionGetModelMetadata(impl_->session, &metadata.p));
  OrtAllocator* alloc = nullptr;
  ORT_TRY(api, api->GetAllocatorWithDefaultOptions(&alloc));
  char* value = nullptr;
  // A string_view need not end in a zero byte, which the C call requires.
  const std::string k(key);
  ORT_TRY(api, api->ModelMetadataLookupCustomMetadataMap(metadata.p, alloc, k.c_str(), &value));
  if (!value) return std::optional<std::string>{};
  std::string out(value);
  // `value` belongs to the allocator, so it is freed after the copy; a failed free does not spoil
  // the result.
  ort_error(api, api->AllocatorFree(alloc, value));
  return std::optional<std::string>(std::move(out));
}

Result<OnnxSession> open_session_file(const fs::path& path, int intra_op_threads) {
  SessionSettings settings;
  settings.intra_op_threads = intra_op_threads;
  return open_session_file(path, settings);
}

#undef ORT_TRY

}  // namespace tovimar
