#pragma once
// ONNX Runtime sessions: built from a model file or from bytes in memory on the
// runtime's CPU provider, with graph optimisation level 3 and, unless the caller
// asks otherwise (SessionSettings), four intra-op threads.
// A session is used by one caller at a time; its owner keeps it behind a lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tovimar {

namespace fs = std::filesystem;

enum class TensorType { float32, float16, int64, int32, int8, uint8, boolean };

std::size_t tensor_type_size(TensorType type);

template <class T>
constexpr TensorType tensor_type_of();
template <> constexpr TensorType tensor_type_of<float>() { return TensorType::float32; }
template <> constexpr TensorType tensor_type_of<std::int64_t>() { return TensorType::int64; }
template <> constexpr TensorType tensor_type_of<std::int32_t>() { return TensorType::int32; }
template <> constexpr TensorType tensor_type_of<std::int8_t>() { return TensorType::int8; }
template <> constexpr TensorType tensor_type_of<std::uint8_t>() { return TensorType::uint8; }
template <> constexpr TensorType tensor_type_of<bool>() { return TensorType::boolean; }

// A dense tensor in row-major order.
struct Tensor {
  TensorType type = TensorType::float32;
  std::vector<std::int64_t> shape;
  std::vector<std::byte> data;

  template <class T>
  static Tensor from(std::vector<std::int64_t> shape, std::span<const T> values) {
    Tensor t{tensor_type_of<T>(), std::move(shape), {}};
    auto bytes = std::as_bytes(values);
    t.data.assign(bytes.begin(), bytes.end());
    return t;
  }

  // The elements, viewed as T (T must match `type`; an empty span otherwise).
  template <class T>
  std::span<const T> values() const {
    if (type != tensor_type_of<T>()) return {};
    return {reinterpret_cast<const T*>(data.data()), data.size() / sizeof(T)};
  }
};

// An input or output of a model; unknown dimensions are -1.
struct TensorInfo {
  std::string name;
  TensorType type = TensorType::float32;
  std::vector<std::int64_t> shape;
};

// How a session is built. The defaults are the common case.
struct SessionSettings {
  int intra_op_threads = 4;
  bool cpu_memory_arena = true;
  bool memory_pattern = true;
  // Whether idle intra-op workers spin ("session.intra_op.allow_spinning").
  bool allow_spinning = true;
};

class OnnxSession {
 public:
  struct Impl;
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  OnnxSession(OnnxSession&&) noexcept;
  OnnxSession& operator=(OnnxSession&&) noexcept;
  ~OnnxSession();

  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;

  // A value of the model's custom metadata; nothing when the key is absent.
  Result<std::optional<std::string>> custom_metadata(std::string_view key) const;

  // Runs the model on named inputs and answers the named outputs in the order asked.
  Result<std::vector<Tensor>> run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                  const std::vector<std::string>& output_names);

 private:
  std::unique_ptr<Impl> impl_;
};

// The embedder's sessions: one attempt (accelerated unless TOVIMAR_DEMO is set), then on
// failure a warning and one plain attempt, whose session or error is the result.
// `intra_op_threads` threads inside each run.
Result<OnnxSession> build_session(const fs::path& model_dir, std::string_view file, int intra_op_threads = 4);

// One attempt from `model_dir/file`. No accelerated provider is registered on this platform,
// so both kinds of attempt build the same CPU session.
Result<OnnxSession> open_session(const fs::path& model_dir, std::string_view file, bool accelerated,
                                 int intra_op_threads = 4);

// A session from the model file at `path` ("File at `{}` does not exist" when it is missing).
Result<OnnxSession> open_session_file(const fs::path& path, const SessionSettings& settings = {});
// The same with `intra_op_threads` threads inside each run and the other settings as default.
Result<OnnxSession> open_session_file(const fs::path& path, int intra_op_threads);

// A session from a model held in memory.
Result<OnnxSession> open_session_from_bytes(std::span<const std::byte> model);

}  // namespace tovimar
