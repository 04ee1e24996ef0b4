/*
 * Runs real system programs through run_process and its awaitable form, and checks what comes
 * back. Options carry the input, time limit, cancel token and line handlers; the result carries
 * both outputs and how the child ended. Only a program that cannot be started gives an error: a
 * bad exit status, a timeout or a cancel still yields an output to inspect. The long sleeps and
 * endless writers are there to be killed, so a broken stop shows up as a slow or hanging test.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_env.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// The whole script is one argument after -c, so only this shell interprets it.
ProcessCommand sh(std::string script) { return ProcessCommand{"/bin/sh", {"-c", std::move(script)}}; }

TEST(Process, ArgumentsReachTheChildVerbatim) {
  // Nothing here is interpreted: no shell, no globbing, no word splitting.
  std::vector<std::string> args = {"%s\n", "a b", "$(touch /tmp/x)", "; rm -rf /", "*", "-i", ""};
  // printf repeats its format for each argument left over, so the six after "%s\\n" print one per
  // line. The empty last one survives as a bare line break, which is why the expected text ends in
  // two.
  ProcessCommand cmd{"printf", args};
  auto out = run_process(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, "a b\n$(touch /tmp/x)\n; rm -rf /\n*\n-i\n\n");
}

TEST(Process, StdinIsEmptyUnlessPiped) {
  // cat ends only at end of input, so success here shows that it met one at once instead of
  // waiting for the timeout.
  auto closed = run_process(ProcessCommand{"cat", {}}, {.timeout = 10s});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->success());
  EXPECT_EQ(closed->stdout_text, "");

  // A megabyte each way: both pipes must flow together or the child stalls.
  std::string data(1 << 20, 'x');
  // Index 0 gets a line break too, which is the single byte that head returns below.
  for (std::size_t i = 0; i < data.size(); i += 100) data[i] = '\n';
  auto piped = run_process(ProcessCommand{"cat", {}}, {.stdin_data = data, .timeout = 30s});
  ASSERT_TRUE(piped);
  EXPECT_TRUE(piped->success());
  EXPECT_EQ(piped->stdout_text, data);

  // A child that stops reading early does not take this process down with it.
  auto early = run_process(ProcessCommand{"head", {"-c", "1"}}, {.stdin_data = data, .timeout = 30s});
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the writing
  // process.
  ASSERT_TRUE(early);
  EXPECT_EQ(early->stdout_text, "\n");
}

TEST(Process, BothOutputsAreCollectedWithStatusEnvAndFolder) {
  auto dir = test::make_temp_dir("proc-cwd");
  // The 300,000 bytes on stderr come before anything on stdout and are more than a pipe usually
  // holds. A runner that read stdout to its end first would never get there.
  auto cmd = sh("head -c 300000 /dev/zero | tr '\\0' e >&2; pwd; echo \"$TOVIMAR_X\"; exit 3");
  cmd.cwd = dir;
  cmd.env = {{"TOVIMAR_X", "value with spaces"}};
  auto out = run_process(cmd);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->status_text(), "exit status 3");
  EXPECT_EQ(out->stdout_text, dir.string() + "\nvalue with spaces\n");
  EXPECT_EQ(out->stderr_text, std::string(300000, 'e'));
}

TEST(Process, MissingProgramIsAStartError) {
  auto out = run_process(ProcessCommand{"/nonexistent/tovimar-helper", {}});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("could not start /nonexistent/tovimar-helper"), std::string::npos);
  // A bare name is looked up on PATH, and failing to find it is a start error too.
  EXPECT_FALSE(run_process(ProcessCommand{"tovimar-no-such-helper-on-path", {}}));
}

TEST(Process, TimeoutKillsTheChildAndWhatItStarted) {
  // The background sleep inherits the pipes; the run must still end.
  auto out = run_process(sh("sleep 30 & sleep 30"), {.timeout = 300ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  // Signal 9 is SIGKILL, which a child can neither catch nor ignore.
  EXPECT_EQ(out->signal, 9);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->status_text(), "timed out");
}

TEST(Process, CancelTokenStopsARunningOrNotYetStartedChild) {
  auto token = std::make_shared<CancelToken>();
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token->cancel();
  });
  auto out = run_process(ProcessCommand{"sleep", {"30"}}, {.cancel = token});
  canceller.join();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(out->signal, 9);

  // Cancelled before the run begins: the outcome is still an output marked cancelled, not an
  // error.
  auto early = std::make_shared<CancelToken>();
  early->cancel();
  auto out2 = run_process(ProcessCommand{"sleep", {"30"}}, {.cancel = early});
  ASSERT_TRUE(out2);
  EXPECT_TRUE(out2->cancelled);
}

TEST(Process, LineHandlerSeesLinesAndCanStopTheChild) {
  std::vector<std::string> lines;
  auto out = run_process(ProcessCommand{"yes", {"line"}}, {.on_stdout_line = [&](std::string_view l) {
                                                             lines.emplace_back(l);
                                                             // The size is taken after the push, so lines one and
                                                             // two return true and the third returns false. That
                                                             // stops yes, which would otherwise write forever,
                                                             // and the stop is reported as cancelled.
                                                             return lines.size() < 3;
                                                           },
                                                           .keep_stdout = false});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(lines, (std::vector<std::string>{"line", "line", "line"}));
  EXPECT_EQ(out->stdout_text, "");

  // A last line without a line break is still delivered.
  std::vector<std::string> err_lines;
  auto out2 = run_process(sh("printf 'a\\nb' >&2"), {.on_stderr_line = [&](std::string_view l) {
                                                      err_lines.emplace_back(l);
                                                      return true;
                                                    }});
  ASSERT_TRUE(out2);
  EXPECT_EQ(err_lines, (std::vector<std::string>{"a", "b"}));
  // Kept text is the raw output, with no line break added after the last line.
  EXPECT_EQ(out2->stderr_text, "a\nb");
}

TEST(Process, AsyncRunIsAwaitedFromATask) {
  boost::asio::io_context io;
  // The guard keeps io.run() from returning for lack of work while the child runs; the task drops
  // it once the result is stored.
  auto work = boost::asio::make_work_guard(io);
  std::optional<Result<ProcessOutput>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ProcessCommand cmd{"printf"};
        cmd.arg("ok");
        ProcessOptions options;
        options.timeout = 10s;
        got = co_await run_process_async(std::move(cmd), std::move(options));
        work.reset();
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->stdout_text, "ok");
}

}  // namespace
}  // namespace tovimar
