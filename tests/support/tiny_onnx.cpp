/*
 * Wraps a Python body in a fixed head and tail, writes it to a fresh script folder and runs it in
 * a child process that saves the model. The caller waits for the child, so the file is ready on
 * success.
 */
#include "support/tiny_onnx.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_env.hpp"

namespace tovimar::test {

namespace fs = std::filesystem;

fs::path make_tiny_onnx(const fs::path& out, std::string_view python_body) {
  fs::path script = make_temp_dir("onnx-script") / "make_model.py";
  std::string program =
      "import sys\n"
      "import numpy as np\n"
      "import onnx\n"
      "from onnx import helper, TensorProto, numpy_helper\n";
  program += python_body;
  program +=
      "\nmodel.ir_version = min(model.ir_version, 8)\n"
      "onnx.checker.check_model(model)\n"
      "onnx.save(model, sys.argv[1])\n";
  write_text(script, program);
  fs::create_directories(out.parent_path());
  pid_t pid = ::fork();
  // If exec fails, `_exit` skips the exit handlers inherited from the test, one of which deletes
  // the test root.
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", script.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 could not write " << out;
  return out;
}

}  // namespace tovimar::test
