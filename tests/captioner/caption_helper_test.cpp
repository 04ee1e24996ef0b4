// Runs the real tovimar-caption program on tiny models that the test writes
// with llama.cpp's gguf-py (see make_tiny_vlm.py).
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program. Child copies the list, so the program it starts
// inherits this process's variables along with the ones a test adds.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tovimar::test::make_temp_dir;
using tovimar::test::read_text;
using tovimar::test::write_text;

using Env = std::vector<std::pair<std::string, std::string>>;

// A child process with a pipe on its standard input and output; its standard
// error goes to a file so that llama.cpp's chatter can never block it.
class Child {
 public:
  // Ignoring SIGPIPE turns a write to a child that has already exited into an error return, which
  // write() handles; by default the signal would end the whole test process.
  Child(const std::string& program, const std::vector<std::string>& args, const Env& env = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    // Every child gets a fresh directory, so the error text of one run cannot mix with that of
    // another.
    err_path_ = make_temp_dir("stderr") / "stderr.txt";
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited in[1],
    // it would hold its own input open and never see the end after close_input(). The copies that
    // dup2 puts on 0 and 1 do not carry the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    // argv holds bare pointers into argv_s, so the strings must all be in place before the first
    // pointer is taken; a later insertion could move them. The same holds for env_s and envp
    // below. Both pointer lists end with a null, as exec requires.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns the error number instead of setting errno, which is why rc is kept for
    // the message. It does not search PATH, so program must be a path to the file.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent also gives up the child's two ends. While it still held out[1], a read from
    // out[0] would never report the end of the output, and read_all() would run into its time
    // limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  // A test that fails half-way leaves its child running, so the child is killed and reaped here.
  // After wait() pid_ is -1 and this step is skipped, since the system may have given the number
  // to another process.
  ~Child() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // A pipe may accept only part of the bytes, so the loop goes on with what is left.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) return;  // the child has gone; its exit status tells why
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Closing the pipe is how the child learns that no more paths will come. Setting in_ to -1 makes
  // a second call do nothing, so the destructor can call this after a test has done so.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output with its line feed, or nothing at its end.
  // Gives up after 60 s so that a hung child fails the test instead of the run.
  std::optional<std::string> read_line() {
    // One read may bring half a line or several lines. The buffer is therefore searched before
    // more is read, and what follows the line feed stays there for the next call.
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) {
        // An unfinished last line is handed out once without its line feed, and the call after
        // that returns nothing. A timeout ends up here as well, so a hung child looks like one
        // that closed its output.
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, {});
      }
    }
  }

  // Bytes that read_line() left in the buffer come first. The 60 seconds apply to each wait for
  // data, not to the whole output.
  std::string read_all() {
    while (fill()) {
    }
    return std::exchange(buffer_, {});
  }

  // A child ended by a signal gives 128 plus its number, as in a shell: an abort (6) gives 134,
  // which no test here mistakes for exit status 1. Read the output first, since a child blocked on
  // a full pipe would never exit.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The child writes this file itself, so the text is sure to be complete only after wait().
  std::string err() const { return read_text(err_path_); }

 private:
  bool fill() {
    pollfd p{out_, POLLIN, 0};
    // When the child closes its output, poll reports a hang-up, which counts as ready, and the
    // read below then returns 0. Timeout, end of output and error all give false.
    if (::poll(&p, 1, 60000) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    // Appending by length keeps NUL bytes and needs no terminator in chunk.
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  fs::path err_path_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The order matters. The input is closed before reading, because a program that reads to the end
// of its input would otherwise wait for more; the output is drained before waiting; the error file
// is read last. All input is written before any output is read, so this suits inputs and answers
// that fit in the pipes.
Outcome run(const std::string& program, const std::vector<std::string>& args, std::string_view input = {},
            const Env& env = {}) {
  Child child(program, args, env);
  child.write(input);
  child.close_input();
  std::string out = child.read_all();
  const int status = child.wait();
  return {status, std::move(out), child.err()};
}

// The tiny model files, written once per test process.
struct Models {
  // The script fills this directory; the methods only build the names of its files. The tests use
  // the kinds "random", "word" and "eos".
  fs::path dir;
  std::string model(const std::string& kind) const { return (dir / ("model-" + kind + ".gguf")).string(); }
  std::string mmproj() const { return (dir / "mmproj.gguf").string(); }
  std::string frame() const { return (dir / "frame.png").string(); }
  std::string frame(int i) const { return (dir / ("frame-" + std::to_string(i) + ".png")).string(); }
};

const Models& models() {
  // The initialiser runs at the first call, even with several threads. If it throws, the static
  // stays unset and the next call runs the script again.
  static const Models m = [] {
    Models made{make_temp_dir("models")};
    const Outcome o = run(TOVIMAR_TEST_PYTHON, {TOVIMAR_TINY_VLM_SCRIPT, TOVIMAR_GGUF_PY, made.dir.string()});
    if (o.status != 0) throw std::runtime_error("make_tiny_vlm.py failed:\n" + o.err);
    return made;
  }();
  return m;
}

Outcome caption(const std::vector<std::string>& args, std::string_view input = {}, const Env& env = {}) {
  return run(TOVIMAR_CAPTION_BIN, args, input, env);
}

// Arguments for a model that always answers the same way, decoding greedily.
std::vector<std::string> fixed_args(const std::string& kind, const std::string& n_predict) {
  // Temperature 0 takes the likeliest token each time, so the tests can compare whole captions
  // byte for byte.
  return {"-m", models().model(kind), "--mmproj", models().mmproj(), "-p", "Describe the frame.", "-n", n_predict,
          "--temp", "0", "-c", "512", "-t", "2"};
}

// Nothing is escaped here or in error_line: a caller whose path needs escaping passes the JSON
// form already.
std::string text_line(const std::string& path, const std::string& text) {
  return "{\"path\":\"" + path + "\",\"text\":\"" + text + "\"}\n";
}
std::string error_line(const std::string& path, const std::string& error) {
  return "{\"path\":\"" + path + "\",\"error\":\"" + error + "\"}\n";
}

// The first word has no space before it: 3 gives "cat cat cat", and 0 gives an empty string.
std::string repeat_cat(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " cat" : "cat");
  return s;
}

const std::string kReady = "{\"ready\":true}\n";
const std::string kUsage = "usage: " TOVIMAR_CAPTION_BIN " -m model.gguf --mmproj mmproj.gguf -p prompt < image_paths\n";

TEST(CaptionHelper, StartUpFailuresExitOneWithNothingOnStdout) {
  const auto& m = models();
  const fs::path dir = make_temp_dir("bad");
  const std::string not_gguf = (dir / "not-a-model.gguf").string();
  write_text(not_gguf, "this is not a GGUF file\n");
  const std::string missing = (dir / "missing.gguf").string();

  struct Row {
    const char* what;
    std::vector<std::string> args;
    Env env;
    std::string expected_err;  // a line that must appear on standard error
  };
  const std::vector<Row> rows = {
      {"no projector", {"-m", m.model("random"), "-p", "x"}, {}, kUsage},
      {"no prompt", {"-m", m.model("random"), "--mmproj", m.mmproj()}, {}, kUsage},
      {"empty prompt", {"-m", m.model("random"), "--mmproj", m.mmproj(), "-p", ""}, {}, kUsage},
      {"model missing", {"-m", missing, "--mmproj", m.mmproj(), "-p", "x"}, {}, "failed to load model\n"},
      {"model not gguf", {"-m", not_gguf, "--mmproj", m.mmproj(), "-p", "x"}, {}, "failed to load model\n"},
      {"projector missing", {"-m", m.model("random"), "--mmproj", missing, "-p", "x"}, {}, "failed to load mmproj\n"},
      {"projector not gguf", {"-m", m.model("random"), "--mmproj", not_gguf, "-p", "x"}, {}, "failed to load mmproj\n"},
      {"projector is a language model",
       {"-m", m.model("random"), "--mmproj", m.model("word"), "-p", "x"},
       {},
       "failed to load mmproj\n"},
      // Inherited llama.cpp variables must not supply the model or the projector.
      {"model from environment",
       {"--mmproj", m.mmproj(), "-p", "x"},
       {{"LLAMA_ARG_MODEL", m.model("random")}},
       "--model or -hf is required"},
      {"projector from environment", {"-m", m.model("random"), "-p", "x"}, {{"LLAMA_ARG_MMPROJ", m.mmproj()}}, kUsage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each case also gets a readable image on its input, so a helper that started in spite of the
    // fault would print something and fail the check for empty output.
    const Outcome o = caption(row.args, m.frame() + "\n", row.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // A search instead of a comparison, because llama.cpp writes its own messages to the same
    // stream.
    EXPECT_NE(o.err.find(row.expected_err), std::string::npos) << o.err;
  }

  const Outcome bad_option = caption({"--no-such-option"});
  EXPECT_EQ(bad_option.status, 1);
  EXPECT_EQ(bad_option.out, "");
}

TEST(CaptionHelper, AnswersEveryNonEmptyLineInOrder) {
  const auto& m = models();
  const fs::path dir = make_temp_dir("inputs");
  const std::string text_file = (dir / "notes.jpg").string();
  write_text(text_file, "not an image");

  // Eight lines go in and six answers come out: the two blank ones leave no trace, not even an
  // error.
  const std::string input = m.frame() + "\n" +          // a plain line
                            " \t \r\n" + "\n" +          // blank lines: no answer
                            "  " + m.frame() + "\r\n" +  // trimmed
                            "/missing/x.jpg\n" +         // unreadable, the next one still answered
                            text_file + "\n" +           // not decodable
                            dir.string() + "\n" +        // a folder
                            m.frame();                   // last line without a line feed
  const Outcome o = caption(fixed_args("word", "3"), input);
  // Images that cannot be read are reported in their own lines and do not change the exit status.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kReady + text_line(m.frame(), "cat cat cat") + text_line(m.frame(), "cat cat cat") +
                       error_line("/missing/x.jpg", "cannot read image") + error_line(text_file, "cannot read image") +
                       error_line(dir.string(), "cannot read image") + text_line(m.frame(), "cat cat cat"));

  const Outcome empty_input = caption(fixed_args("word", "3"), "");
  EXPECT_EQ(empty_input.status, 0);
  EXPECT_EQ(empty_input.out, kReady);
}

TEST(CaptionHelper, AnswersEachLineBeforeTheNextArrives) {
  const auto& m = models();
  // With room for more images than are waiting, it does not wait for more.
  for (const char* parallel : {"1", "4"}) {
    SCOPED_TRACE(std::string("-np ") + parallel);
    auto args = fixed_args("word", "2");
    args.insert(args.end(), {"-np", parallel});
    // Child is used directly here because run() would send all the input before reading anything.
    Child child(TOVIMAR_CAPTION_BIN, args);
    EXPECT_EQ(child.read_line(), kReady);
    child.write(m.frame() + "\n");
    // The second path is not sent until this answer is there. A helper that held back its answer
    // or waited for a fuller batch would run into the time limit of read_line().
    EXPECT_EQ(child.read_line(), text_line(m.frame(), "cat cat"));
    child.write("/missing.png\n");
    EXPECT_EQ(child.read_line(), error_line("/missing.png", "cannot read image"));
    child.close_input();
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(CaptionHelper, ImagesDescribedTogetherGetTheCaptionsOfOneAtATime) {
  const auto& m = models();
  const fs::path dir = make_temp_dir("together");
  const std::string text_file = (dir / "notes.png").string();
  write_text(text_file, "not an image");
  // Captions of random weights end at different lengths, so later images
  // finish before earlier ones; the unreadable ones free their sequence at once.
  const std::string input = m.frame() + "\n" + m.frame(1) + "\n" + "/missing/x.png\n" + m.frame(2) + "\n" +
                            text_file + "\n" + m.frame(1) + "\n" + m.frame() + "\n";
  // One thread: the helper's threads wait for each other by spinning, which crawls on a busy machine.
  auto args = [&](const char* parallel) {
    return std::vector<std::string>{"-m", m.model("random"), "--mmproj", m.mmproj(), "-p", "Describe the frame.",
                                    "-n", "24", "--temp", "0", "-c", "512", "-t", "1", "-np", parallel};
  };
  // The run with one image at a time is the reference for the runs below.
  const Outcome alone = caption(args("1"), input);
  ASSERT_EQ(alone.status, 0) << alone.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = alone.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(alone.out.substr(at, nl + 1 - at));
  // The ready line plus seven answers. With the ready line at index 0, the missing file is at 3
  // and the text file at 5.
  ASSERT_EQ(lines.size(), 8u) << alone.out;
  EXPECT_EQ(lines[3], error_line("/missing/x.png", "cannot read image"));
  EXPECT_EQ(lines[5], error_line(text_file, "cannot read image"));
  // If all captions were equal, answers given to the wrong image would go unnoticed in the
  // comparison below.
  EXPECT_NE(lines[1], lines[2]) << "the images should not all get one caption";

  // 2 is less than the five readable images, so sequences must be reused; 8 is more than all seven
  // lines.
  for (const char* parallel : {"2", "8"}) {
    SCOPED_TRACE(std::string("-np ") + parallel);
    const Outcome together = caption(args(parallel), input);
    EXPECT_EQ(together.status, 0) << together.err;
    EXPECT_EQ(together.out, alone.out);
  }
}

TEST(CaptionHelper, TokenLimitAndEndOfGeneration) {
  const auto& m = models();
  struct Row {
    const char* kind;
    const char* n;
    std::string text;
  };
  // A limit of 1 or 5 gives exactly that many words. Zero and the negative values all end at 64
  // words, so none of them means an empty or an endless caption.
  const std::vector<Row> rows = {
      {"word", "1", repeat_cat(1)},   {"word", "5", repeat_cat(5)},  {"word", "0", repeat_cat(64)},
      {"word", "-1", repeat_cat(64)}, {"word", "-7", repeat_cat(64)},
      {"eos", "5", ""},  // the first token ends the generation: an empty caption
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " -n " + row.n);
    const Outcome o = caption(fixed_args(row.kind, row.n), m.frame() + "\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kReady + text_line(m.frame(), row.text));
  }
}

TEST(CaptionHelper, EscapesPathsAsJsonStrings) {
  struct Row {
    std::string path;
    std::string escaped;
  };
  // The literals are split after \x01 and \x1b because a hex escape takes in every hex digit that
  // follows, and the "b" of the file name is one. The path with a NUL is joined from std::string
  // parts, since a plain literal would end at the NUL. UTF-8 text and byte 0x7f come back
  // unchanged.
  const std::vector<Row> rows = {
      {"/a/\"quoted\".jpg", "/a/\\\"quoted\\\".jpg"},
      {"/a\\b.jpg", "/a\\\\b.jpg"},
      {"/a\tb.jpg", "/a\\tb.jpg"},
      {"/a\rb.jpg", "/a\\rb.jpg"},
      {"/a\x01" "b.jpg", "/a\\u0001b.jpg"},
      {"/a\x1b" "b.jpg", "/a\\u001bb.jpg"},
      {std::string("/a") + '\0' + "b.jpg", "/a\\u0000b.jpg"},
      {"\v/form\f", "\\u000b/form\\u000c"},  // vertical tab and form feed are not trimmed
      {"/ünï/日本/a\x7f.jpg", "/ünï/日本/a\x7f.jpg"},
      {"/plain/slash.jpg", "/plain/slash.jpg"},
  };
  // No path here names an image, so each one is answered with an error line that repeats it. One
  // run covers all rows, and the order of the answers shows which row failed.
  std::string input, expected = kReady;
  for (const auto& row : rows) {
    input += row.path + "\n";
    expected += error_line(row.escaped, "cannot read image");
  }
  const Outcome o = caption(fixed_args("word", "1"), input);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, expected);
}

TEST(CaptionHelper, PathWithNulByteDoesNotReadTheShorterPath) {
  const auto& m = models();
  // The part before the NUL is an existing picture. A helper that passed the path on as a C string
  // would open that picture and answer with a caption instead of the error.
  const std::string path = m.frame() + '\0' + ".jpg";
  const Outcome o = caption(fixed_args("word", "1"), path + "\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kReady + error_line(m.frame() + "\\u0000.jpg", "cannot read image"));
}

TEST(CaptionHelper, CaptionsWithRandomWeightsEndToEnd) {
  const auto& m = models();
  const Outcome o = caption({"-m", m.model("random"), "--mmproj", m.mmproj(), "-p",
                             "Describe this video frame in one short sentence: who is doing what, and where.", "-n",
                             "48", "--temp", "0", "-c", "4096", "-t", "2"},
                            m.frame() + "\n" + m.frame() + "\n");
  ASSERT_EQ(o.status, 0) << o.err;
  // Any caption will do; it may hold arbitrary bytes, so compare the frame of each line.
  const std::string prefix = "{\"path\":\"" + m.frame() + "\",\"text\":\"";
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // output begins with the ready line.
  ASSERT_EQ(o.out.rfind(kReady, 0), 0u) << o.out;
  std::string rest = o.out.substr(kReady.size());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto nl = rest.find('\n');
    ASSERT_NE(nl, std::string::npos) << o.out;
    const std::string line = rest.substr(0, nl);
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("\"}")) << line;
    rest.erase(0, nl + 1);
  }
  // Each round removed one line, so anything left over would be a third answer.
  EXPECT_EQ(rest, "");
}

}  // namespace
