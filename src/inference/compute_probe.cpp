/*
 * Builds a small convolution network as ONNX bytes in memory, runs it on a zero image and reports
 * the mean time per run. The bytes are nested with Proto from attribute to node to graph to model,
 * so no model file is needed. The probe then opens a session on them, warms up, times eight runs
 * and logs the result. The model bytes and the measured time sit in function-local statics, so
 * later callers share the first result.
 */
#include "inference/compute_probe.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "inference/exit_guard.hpp"
#include "inference/onnx_session.hpp"

namespace tovimar {

namespace {

constexpr std::string_view compute_probe_log_target = "tovimar_lib::accel";

// Just enough of the protocol-buffer wire format to write an ONNX model.
class Proto {
 public:
  Proto& varint(int field, std::uint64_t v) {
    key(field, 0);
    put_varint(v);
    return *this;
  }
  // Strings, raw data and nested messages share this form, with the length ahead of the content. A
  // nested message has to be complete before it is added, because its bytes are copied in here.
  Proto& bytes(int field, std::string_view b) {
    key(field, 2);
    put_varint(b.size());
    out_.append(b);
    return *this;
  }
  Proto& message(int field, const Proto& m) { return bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  // The field number sits above a three-bit wire type: field 20 with wire type 0 gives 160, which
  // put_varint writes as the two bytes A0 01.
  void key(int field, int wire) { put_varint(static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wire)); }
  void put_varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

constexpr int onnx_float = 1;

Proto ints_attribute(std::string_view name, std::initializer_list<std::int64_t> values) {
  Proto a;
  a.bytes(1, name);
  // Writes one key per value, the unpacked form of a repeated field.
  for (auto v : values) a.varint(8, static_cast<std::uint64_t>(v));
  a.varint(20, 7);  // INTS
  return a;
}

// ONNX reads a node's inputs by position, so the data input must be written before the weight.
// With a 3x3 kernel and padding 1, stride 1 keeps the side length and stride 2 takes 224 to 112.
Proto conv_node(const std::string& in, const std::string& weight, const std::string& out, int stride) {
  Proto n;
  n.bytes(1, in).bytes(1, weight).bytes(2, out).bytes(3, out + "_conv").bytes(4, "Conv");
  n.message(5, ints_attribute("kernel_shape", {3, 3}));
  n.message(5, ints_attribute("pads", {1, 1, 1, 1}));
  n.message(5, ints_attribute("strides", {stride, stride}));
  return n;
}

Proto unary_node(std::string_view op, const std::string& in, const std::string& out) {
  Proto n;
  n.bytes(1, in).bytes(2, out).bytes(3, out + "_op").bytes(4, op);
  return n;
}

Proto constant_weight(std::string_view name, std::initializer_list<std::int64_t> dims, float value) {
  std::size_t count = 1;
  Proto t;
  for (auto d : dims) {
    t.varint(1, static_cast<std::uint64_t>(d));
    count *= static_cast<std::size_t>(d);
  }
  t.varint(2, onnx_float);
  t.bytes(8, name);
  // The raw data must hold exactly the product of the dimensions: the stem's 64*3*3*3 gives 1728
  // floats, or 6912 bytes.
  std::string raw(count * sizeof(float), '\0');
  for (std::size_t i = 0; i < count; ++i) std::memcpy(raw.data() + i * sizeof(float), &value, sizeof(float));
  t.bytes(9, raw);
  return t;
}

Proto float_value_info(std::string_view name, std::initializer_list<std::int64_t> dims) {
  Proto shape;
  for (auto d : dims) shape.message(1, Proto().varint(1, static_cast<std::uint64_t>(d)));
  Proto tensor;
  tensor.varint(1, onnx_float).message(2, shape);
  Proto type;
  type.message(1, tensor);
  Proto info;
  info.bytes(1, name).message(2, type);
  return info;
}

std::vector<std::byte> build_probe_model() {
  Proto graph;
  graph.message(1, conv_node("pixel_values", "stem_w", "stem", 2));
  graph.message(1, unary_node("Relu", "stem", "stem_relu"));
  std::string last = "stem_relu";
  // ONNX requires nodes in topological order, so each is appended after the one that produces its
  // input. The 16 convolutions share body_w, which keeps the model small without reducing the work
  // per run.
  for (int i = 0; i < 16; ++i) {
    std::string conv = "body" + std::to_string(i);
    graph.message(1, conv_node(last, "body_w", conv, 1));
    graph.message(1, unary_node("Relu", conv, conv + "_relu"));
    last = conv + "_relu";
  }
  graph.message(1, unary_node("GlobalAveragePool", last, "y"));
  graph.bytes(2, "compute_probe");
  graph.message(5, constant_weight("stem_w", {64, 3, 3, 3}, 0.02f));
  graph.message(5, constant_weight("body_w", {64, 64, 3, 3}, 0.01f));
  graph.message(11, float_value_info("pixel_values", {1, 3, 224, 224}));
  graph.message(12, float_value_info("y", {1, 64, 1, 1}));
  Proto opset;
  opset.bytes(1, "").varint(2, 13);
  Proto model;
  model.varint(1, 9).message(8, opset).message(7, graph);
  const auto& s = model.str();
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

double measure_probe() {
  auto fail_with = [](const std::string& message) {
    log_warn(compute_probe_log_target, "compute probe on CPU failed: {}", message);
    return 0.0;
  };
  auto session = open_session_from_bytes(compute_probe_model());
  if (!session) return fail_with(session.error());
  install_exit_guard();
  // The warm-up time is dropped, which keeps first-run costs out of the mean below.
  if (auto warm = time_probe_runs(*session, 2); !warm) return fail_with(warm.error());
  auto ms = time_probe_runs(*session, 8);
  if (!ms) return fail_with(ms.error());
  return *ms;
}

}  // namespace

const std::vector<std::byte>& compute_probe_model() {
  static const std::vector<std::byte> model = build_probe_model();
  return model;
}

Result<double> time_probe_runs(OnnxSession& session, int n) {
  const std::vector<float> zeros(1 * 3 * 224 * 224, 0.0f);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::vector<std::pair<std::string, Tensor>> inputs;
    inputs.emplace_back("pixel_values", Tensor::from<float>({1, 3, 224, 224}, std::span<const float>(zeros)));
    TRY(session.run(inputs, {"y"}));
  }
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound of 1 avoids a division by zero when n is 0.
  return elapsed.count() / std::max(n, 1);
}

double run_compute_probe() {
  // A failed probe's 0 is kept too, so it is not tried again in this process.
  static const double value = [] {
    double ms = measure_probe();
    log_info(compute_probe_log_target, "compute probe: CPU {:.1f} ms", ms);
    log_info(compute_probe_log_target, "compute device: {} ({:.1f} ms per probe)", "CPU", ms);
    return ms;
  }();
  return value;
}

}  // namespace tovimar
