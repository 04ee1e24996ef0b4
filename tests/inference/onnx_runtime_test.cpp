/*
 * Covers how the ONNX Runtime library is found and loaded, how sessions run and report errors, and
 * how the exit guard changes the end of a process. The lookup is tested as a pure choice between
 * paths, so empty files stand in for libraries there. Session tests build a tiny model whose
 * results can be worked out by hand. Exit tests run in forked children, because ending the process
 * is the very thing they observe.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app.hpp"
#include "inference/exit_guard.hpp"
#include "inference/onnx_session.hpp"
#include "inference/runtime_library.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
#include "support/tiny_onnx.hpp"

namespace tovimar {
namespace {

using test::make_temp_dir;
using test::write_text;

// y = 2x + 1 over a float [1, 3] input named "x".
fs::path make_scale_model(const fs::path& dir, const std::string& name) {
  // The one-element constants are broadcast over the three inputs. Mul is listed before Add
  // because ONNX wants nodes in the order in which their values are produced.
  return test::make_tiny_onnx(dir / name, R"(
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])
two = numpy_helper.from_array(np.array([2.0], dtype=np.float32), "two")
one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one")
graph = helper.make_graph([helper.make_node("Mul", ["x", "two"], ["x2"]),
                           helper.make_node("Add", ["x2", "one"], ["y"])],
                          "scale", [x], [y], [two, one])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)");
}

TEST(RuntimeLibrary, LookupOrder) {
  fs::path root = make_temp_dir("lookup");
  fs::path bundle = root / "bundle", dev = root / "dev", exe = root / "exe";
  write_text(bundle / "onnxruntime" / onnx_runtime_library_name, "");
  write_text(dev / "resources" / "onnxruntime" / onnx_runtime_library_name, "");
  write_text(exe / "lib" / "ort.so", "");
  // A folder that exists but holds no library, so the lookup has to test for the file and not just
  // for the folder.
  fs::path empty = root / "empty";
  fs::create_directories(empty);

  struct Case {
    const char* what;
    RuntimeLibraryLookup lookup;
    std::string expected;
  };
  const std::string bare = onnx_runtime_library_name;
  // Each case takes away the winner of an earlier one to show what comes next: bundle, development
  // tree, inherited value, bare name. A relative inherited value is first tried beside the
  // executable and passed on unchanged if nothing is there.
  Case cases[] = {
      {"bundle wins over an inherited value", {bundle, dev, "/elsewhere/ort.so", exe},
       (bundle / "onnxruntime" / bare).string()},
      {"development tree next", {empty, dev, "/elsewhere/ort.so", exe}, (dev / "resources/onnxruntime" / bare).string()},
      {"inherited value kept when no library ships", {empty, std::nullopt, "/elsewhere/ort.so", exe},
       "/elsewhere/ort.so"},
      {"bare name last", {empty, empty, std::nullopt, exe}, bare},
      {"relative value found beside the executable", {empty, std::nullopt, "lib/ort.so", exe},
       (exe / "lib/ort.so").string()},
      {"relative value passed on when not beside it", {empty, std::nullopt, "lib/other.so", exe}, "lib/other.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_runtime_library(c.lookup), c.expected) << c.what;

  // A resources folder named relative to the working folder still gives an absolute path (no
  // executable folder: a relative name looked up beside it could come out absolute by chance).
  const fs::path relative = fs::relative(bundle, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const std::string chosen = choose_runtime_library({relative, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_TRUE(chosen.starts_with('/')) << chosen;
  // Compared as files and not as text, since a path made absolute may still contain ".." parts.
  EXPECT_TRUE(fs::equivalent(chosen, bundle / "onnxruntime" / bare)) << chosen;
}

TEST(OnnxSession, TinyModelRunsThroughTheLocatedLibrary) {
  HeadlessShell shell;
  App app(shell, 1);
  // Done before the first session is opened, since sessions need the library it locates.
  locate_onnx_runtime();
  fs::path dir = make_temp_dir("model");
  make_scale_model(dir, "scale.onnx");

  auto session = build_session(dir, "scale.onnx");
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->inputs()[0].name, "x");
  EXPECT_EQ(session->outputs()[0].shape, (std::vector<std::int64_t>{1, 3}));

  std::vector<float> x{0.5f, -1.0f, 3.0f};
  auto out = session->run({{"x", Tensor::from<float>({1, 3}, x)}}, {"y"});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  auto y = (*out)[0].values<float>();
  // 2 * 0.5 + 1 = 2, 2 * -1 + 1 = -1 and 2 * 3 + 1 = 7. These values are exact in binary, so plain
  // equality works.
  EXPECT_EQ(std::vector<float>(y.begin(), y.end()), (std::vector<float>{2.0f, -1.0f, 7.0f}));

  // The same model from bytes in memory.
  std::string bytes = test::read_text(dir / "scale.onnx");
  // The span only points into `bytes`, which is declared before the session and so outlives it.
  auto from_bytes = open_session_from_bytes(std::as_bytes(std::span(bytes)));
  ASSERT_TRUE(from_bytes) << from_bytes.error();
  EXPECT_TRUE(from_bytes->run({{"x", Tensor::from<float>({1, 3}, x)}}, {"y"}));

  // Wrong input shapes and names come back as the runtime's error texts.
  EXPECT_FALSE(session->run({{"x", Tensor::from<float>({1, 2}, std::span(x).first(2))}}, {"y"}));
  EXPECT_FALSE(session->run({{"nope", Tensor::from<float>({1, 3}, x)}}, {"y"}));
  // Three floats are 12 bytes, while the shape [1, 4] needs 4 * 4 = 16. The exact text shows that
  // the sizes are compared before the runtime could read past the data.
  auto mismatched = session->run({{"x", Tensor::from<float>({1, 4}, x)}}, {"y"});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), "input `x` holds 12 bytes but its shape needs 16");
}

TEST(OnnxSession, MissingOrBrokenModelFile) {
  fs::path dir = make_temp_dir("model");
  ::setenv("TOVIMAR_DEMO", "", 1);  // plain first attempt; it still falls back once
  auto missing = build_session(dir, "vision.onnx");
  ASSERT_FALSE(missing);
  // The full path is part of the text, so a user can see which file is absent.
  EXPECT_EQ(missing.error(), "File at `" + (dir / "vision.onnx").string() + "` does not exist");

  write_text(dir / "broken.onnx", "not a model");
  auto broken = open_session(dir, "broken.onnx", true);
  ASSERT_FALSE(broken);
  // The wording belongs to the runtime and may change between its releases, so only its presence
  // is checked.
  EXPECT_FALSE(broken.error().empty());
}

TEST(RuntimeLibrary, MissingLibraryIsRefusedWithItsPath) {
  auto r = load_onnx_runtime("/nonexistent/libonnxruntime.so.1");
  ASSERT_FALSE(r);
  // Only the beginning is compared, because the reason after the colon comes from the system's
  // loader.
  EXPECT_TRUE(r.error().starts_with("The ONNX Runtime library could not be loaded from /nonexistent/libonnxruntime.so.1: "))
      << r.error();
}

TEST(RuntimeLibrary, LibraryWithoutTheApiIsRefused) {
  // zlib loads without trouble but lacks the entry point, so this reaches the symbol check that a
  // missing file never gets to.
  auto r = load_onnx_runtime("libz.so.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "libz.so.1 is not an ONNX Runtime library: it does not export OrtGetApiBase");
}

// Runs `body` in a child process and answers its exit status; `handlers_ran` tells
// whether the exit handlers registered before the guard ran (they write to a pipe).
int exit_status_of(void (*body)(), bool& handlers_ran) {
  // On a failed pipe nothing is forked, and `handlers_ran` keeps its old value.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Static because an exit handler takes no arguments and its lambda captures nothing.
    static int out;
    out = fds[1];
    // Registered before `body` so that a guard installed there runs first: exit handlers run in
    // reverse order of registration.
    std::atexit([] { (void)!::write(out, "x", 1); });
    body();
    // An unusual status, so that a guard that ended the process with 0 or 1 would be noticed.
    std::exit(3);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  char c;
  // The read gives one byte if the handler wrote, or 0 at end of file if the child ended silently.
  // End of file only comes because the parent has closed its own write end; otherwise this would
  // wait forever.
  handlers_ran = ::read(fds[0], &c, 1) == 1;
  ::close(fds[0]);
  // A child killed by a signal has no exit status and gives -1, which no case expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Permission is given inside the child and ends with it, so the second case starts without it.
// Installing twice must have the same effect as installing once.
TEST(ExitGuard, SkipsEarlierHandlersAndKeepsTheStatus) {
  bool ran = false;
  EXPECT_EQ(exit_status_of([] {
              permit_exit_guard();
              install_exit_guard();
              install_exit_guard();
            }, ran), 3);
  EXPECT_FALSE(ran);

  // Without permission (test programs) it does nothing.
  EXPECT_EQ(exit_status_of([] { install_exit_guard(); }, ran), 3);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tovimar
