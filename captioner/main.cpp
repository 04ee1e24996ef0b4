// tovimar-caption: loads a vision-language model once, then answers each image
// path read from standard input with one JSON line on standard output.
//
//   tovimar-caption -m model.gguf --mmproj mmproj.gguf -p prompt [llama.cpp options] < image_paths
//
// Output: {"ready":true} once the model is loaded, then for every non-empty
// input line, in order, {"path":"...","text":"..."} or {"path":"...","error":"..."}.
// Every line is flushed as soon as it is written. llama.cpp's own messages go
// to standard error.
//
// Up to -np N images (default 1) are described at once, each as its own
// sequence of one context: the paths already waiting on the input are taken
// (the helper never waits for more while it has work), each image's prompt is
// evaluated into its own sequence, and every decode step is one batch holding
// the next token of each unfinished sequence, so the model's weights are read
// once per step for all of them. -c is the context of one image; the context
// holds N of them. Decoding is greedy (the most likely token at each step,
// whatever sampling options are given). A line is written once its image and
// every one before it are done, so the answers keep the input's order.
//
// While an image is read and its prompt evaluated, standard error holds
// {"describing":"<path>"} before and {"described":"<path>"} after, so that a
// caller can tell which image the helper died on when it dies there.

#include "arg.h"
#include "chat.h"
#include "common.h"
#include "log.h"

#include "ggml-backend.h"
#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char ** environ;

namespace {

// Copy of `s` without leading and trailing spaces, tabs, line feeds and carriage returns.
std::string trim(const std::string & s) {
    const char * blank = " \t\n\r";
    const auto first = s.find_first_not_of(blank);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(blank);
    return s.substr(first, last - first + 1);
}

// The JSON string form of `s`, without the surrounding quotes. Bytes from 0x20
// up pass unchanged, so UTF-8 text stays as it is.
std::string json_escape(const std::string & s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (const unsigned char c : s) {
        switch (c) {
            case '\t': out += "\\t";  break;
            case '\n': out += "\\n";  break;
            case '\r': out += "\\r";  break;
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// One result line; `key` is "text" or "error".
std::string result_line(const std::string & path, const char * key, const std::string & value) {
    return "{\"path\":\"" + json_escape(path) + "\",\"" + key + "\":\"" + json_escape(value) + "\"}\n";
}

// The lines of standard input, read without waiting when asked. Every byte but
// the line feed is kept (a NUL byte too); a last line without a line feed counts.
class InputLines {
  public:
    // The next line, or nothing: at the end of the input, or when `wait` is
    // false and no whole line has arrived yet.
    std::optional<std::string> next(bool wait) {
        while (true) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (ended_) {
                if (buffer_.empty()) {
                    return std::nullopt;
                }
                return std::exchange(buffer_, {});
            }
            if (!fill(wait)) {
                return std::nullopt;
            }
        }
    }

    // Whether every line has been taken.
    bool done() const { return ended_ && buffer_.empty(); }

  private:
    // Reads what has arrived (waiting for it when `wait`); false when nothing had.
    bool fill(bool wait) {
        pollfd p{0, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait ? -1 : 0);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            return wait;
        }
        char chunk[4096];
        const ssize_t n = ready < 0 ? -1 : ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            return true;
        }
        if (n <= 0) {
            ended_ = true;
        } else {
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    std::string buffer_;
    bool ended_ = false;
};

// Greedy decoding: the most likely token, leaving out the tokens the model's
// vocabulary suppresses; the first of equal ones.
class Greedy {
  public:
    explicit Greedy(const llama_vocab * vocab) : suppressed_(llama_vocab_n_tokens(vocab), false) {
        int32_t n_suppress = 0;
        const llama_token * suppress = llama_vocab_get_suppress_tokens(vocab, &n_suppress);
        for (int32_t i = 0; i < n_suppress; ++i) {
            if (suppress[i] >= 0 && static_cast<std::size_t>(suppress[i]) < suppressed_.size()) {
                suppressed_[suppress[i]] = true;
            }
        }
    }

    llama_token operator()(const float * logits) const {
        llama_token best = LLAMA_TOKEN_NULL;
        for (llama_token t = 0; static_cast<std::size_t>(t) < suppressed_.size(); ++t) {
            if (!suppressed_[t] && (best == LLAMA_TOKEN_NULL || logits[t] > logits[best])) {
                best = t;
            }
        }
        return best;
    }

  private:
    std::vector<bool> suppressed_;
};

// One image being described: a sequence of the context.
struct Sequence {
    bool active = false;
    std::size_t order = 0;            // its place among the answers
    std::string path;
    llama_pos n_past = 0;
    llama_token next = LLAMA_TOKEN_NULL;  // chosen, not yet decoded
    int32_t batch_index = -1;         // its entry in the current decode step
    std::vector<llama_token> tokens;  // the caption so far
};

// The answers, written in input order as soon as each and all before it are known.
class Answers {
  public:
    std::size_t open() {
        lines_.emplace_back();
        return first_ + lines_.size() - 1;
    }

    void give(std::size_t order, std::string line) {
        lines_[order - first_] = std::move(line);
        bool wrote = false;
        while (!lines_.empty() && lines_.front()) {
            std::fputs(lines_.front()->c_str(), stdout);
            lines_.pop_front();
            ++first_;
            wrote = true;
        }
        if (wrote) {
            std::fflush(stdout);
        }
    }

  private:
    std::deque<std::optional<std::string>> lines_;
    std::size_t first_ = 0;
};

}  // namespace

int main(int argc, char ** argv) {
    std::setlocale(LC_NUMERIC, "C");
    ggml_time_init();

    // The model and projector come from the command line only: an inherited
    // LLAMA_ARG_* variable must not swap them or make llama.cpp fetch one.
    std::vector<std::string> inherited;
    for (char ** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LLAMA_ARG_", 10) == 0) {
            const char * eq = std::strchr(*e, '=');
            inherited.emplace_back(*e, eq != nullptr ? eq - *e : std::strlen(*e));
        }
    }
    for (const auto & name : inherited) {
        unsetenv(name.c_str());
    }

    common_params params;
    common_init();
    if (!common_params_parse(argc, argv, params, LLAMA_EXAMPLE_MTMD)) {
        return 1;
    }
    if (params.mmproj.path.empty() || params.prompt.empty()) {
        std::fprintf(stderr, "usage: %s -m model.gguf --mmproj mmproj.gguf -p prompt < image_paths\n", argv[0]);
        return 1;
    }

    // One sequence per image at once, each with a cache of its own of -c cells.
    const int n_seq = std::clamp(params.n_parallel, 1, 64);
    params.n_parallel = n_seq;
    params.kv_unified = false;
    if (params.n_ctx > 0) {
        params.n_ctx *= n_seq;
    }

    mtmd_helper_log_set(common_log_default_callback, nullptr);
    ggml_backend_load_all();

    common_init_result_ptr llama_init;
    try {
        llama_init = common_init_from_params(params);
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    llama_model * model = llama_init ? llama_init->model() : nullptr;
    llama_context * lctx = llama_init ? llama_init->context() : nullptr;
    if (model == nullptr || lctx == nullptr) {
        std::fprintf(stderr, "failed to load model\n");
        return 1;
    }
    const llama_vocab * vocab = llama_model_get_vocab(model);

    mtmd_context_params mparams = mtmd_context_params_default();
    mparams.use_gpu = params.mmproj_use_gpu;
    mparams.print_timings = false;
    mparams.n_threads = params.cpuparams.n_threads;
    mparams.warmup = params.warmup;
    mtmd::context_ptr mctx;
    try {
        mctx.reset(mtmd_init_from_file(params.mmproj.path.c_str(), model, mparams));
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    if (!mctx) {
        std::fprintf(stderr, "failed to load mmproj\n");
        return 1;
    }

    common_chat_templates_ptr templates = common_chat_templates_init(model, params.chat_template, "", "");
    common_batch batch(lctx);
    llama_memory_t memory = llama_get_memory(lctx);

    common_chat_msg message;
    message.role = "user";
    message.content = std::string(mtmd_default_marker()) + params.prompt;
    const std::string formatted =
        common_chat_format_single(templates.get(), {}, message, /*add_ass=*/true, params.use_jinja);

    const std::size_t n_max = params.n_predict > 0 ? static_cast<std::size_t>(params.n_predict) : 64;
    const mtmd_helper_init_opt image_opt = mtmd_helper_init_opt_default();

    const Greedy greedy(vocab);
    std::vector<Sequence> seqs(n_seq);
    Answers answers;

    // The sequence ends with `line` as its answer; its cache cells are freed.
    auto finish = [&](llama_seq_id id, std::string line) {
        Sequence & s = seqs[id];
        llama_memory_seq_rm(memory, id, -1, -1);
        s.active = false;
        answers.give(s.order, std::move(line));
    };
    auto finish_text = [&](llama_seq_id id) {
        finish(id, result_line(seqs[id].path, "text", trim(common_detokenize(lctx, seqs[id].tokens, true))));
    };
    // The sequence takes its next token: the caption ends at end-of-generation
    // or at the token limit, otherwise the token is decoded in the next step.
    auto take = [&](llama_seq_id id, llama_token token) {
        Sequence & s = seqs[id];
        if (llama_vocab_is_eog(vocab, token)) {
            return finish_text(id);
        }
        s.tokens.push_back(token);
        if (s.tokens.size() >= n_max) {
            return finish_text(id);
        }
        s.next = token;
    };

    // Reads the image and evaluates its prompt into sequence `id`; the error
    // of its answer when that failed.
    auto start = [&](llama_seq_id id) -> std::optional<std::string> {
        Sequence & s = seqs[id];
        // Only a regular file can hold an image; a path with a NUL byte
        // cannot name one (the C library would read a shorter path).
        struct stat st {};
        const bool regular_file =
            s.path.find('\0') == std::string::npos && stat(s.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        mtmd_helper_bitmap_wrapper image{nullptr, nullptr};
        if (regular_file) {
            image = mtmd_helper_bitmap_init_from_file(mctx.get(), s.path.c_str(), /*placeholder=*/false, image_opt);
        }
        if (image.video_ctx != nullptr) {
            mtmd_helper_video_free(image.video_ctx);
        }
        if (image.bitmap == nullptr) {
            return "cannot read image";
        }

        mtmd_input_chunks * chunks = mtmd_input_chunks_init();
        mtmd_input_text text;
        text.text = formatted.c_str();
        text.text_len = formatted.size();
        text.add_special = true;
        text.parse_special = true;
        const mtmd_bitmap * bitmaps[] = {image.bitmap};
        std::optional<std::string> error;
        if (mtmd_tokenize(mctx.get(), chunks, &text, bitmaps, 1) != 0) {
            error = "tokenize failed";
        } else if (mtmd_helper_eval_chunks(mctx.get(), lctx, chunks, 0, id, params.n_batch, true, &s.n_past) != 0) {
            error = "eval failed";
        }
        mtmd_input_chunks_free(chunks);
        mtmd_bitmap_free(image.bitmap);
        return error;
    };

    // Decodes the chosen tokens of sequences `ids` in one batch; false when that failed.
    auto decode = [&](const std::vector<llama_seq_id> & ids) {
        batch.clear();
        for (const llama_seq_id id : ids) {
            seqs[id].batch_index = batch.add(seqs[id].next, seqs[id].n_past, id, true);
        }
        if (llama_process(lctx, LLAMA_PROCESS_TYPE_DECODE, batch.get()) != 0) {
            return false;
        }
        for (const llama_seq_id id : ids) {
            ++seqs[id].n_past;
        }
        return true;
    };
    auto decoded_next = [&](const std::vector<llama_seq_id> & ids) {
        for (const llama_seq_id id : ids) {
            take(id, greedy(llama_get_logits_ith(lctx, seqs[id].batch_index)));
        }
    };

    std::fputs("{\"ready\":true}\n", stdout);
    std::fflush(stdout);

    InputLines input;
    std::vector<llama_seq_id> running;
    while (true) {
        // Free sequences take the paths that are waiting; with none running,
        // the helper waits for the next one.
        for (llama_seq_id id = 0; id < n_seq; ++id) {
            if (seqs[id].active) {
                continue;
            }
            std::optional<std::string> path;
            while (!path) {
                const bool idle = std::none_of(seqs.begin(), seqs.end(), [](const Sequence & s) { return s.active; });
                const std::optional<std::string> line = input.next(/*wait=*/idle);
                if (!line) {
                    break;
                }
                if (std::string trimmed = trim(*line); !trimmed.empty()) {
                    path = std::move(trimmed);
                }
            }
            if (!path) {
                break;
            }
            Sequence & s = seqs[id];
            s = Sequence{};
            s.active = true;
            s.order = answers.open();
            s.path = std::move(*path);
            const std::string escaped = json_escape(s.path);
            std::fprintf(stderr, "{\"describing\":\"%s\"}\n", escaped.c_str());
            const auto error = start(id);
            std::fprintf(stderr, "{\"described\":\"%s\"}\n", escaped.c_str());
            if (error) {
                finish(id, result_line(s.path, "error", *error));
                --id;  // the sequence is free again
                continue;
            }
            take(id, greedy(llama_get_logits_ith(lctx, -1)));
            if (!s.active) {
                --id;
            }
        }

        running.clear();
        for (llama_seq_id id = 0; id < n_seq; ++id) {
            if (seqs[id].active) {
                running.push_back(id);
            }
        }
        if (running.empty()) {
            if (input.done()) {
                break;
            }
            continue;
        }
        if (decode(running)) {
            decoded_next(running);
            continue;
        }
        // The step failed as a whole: each sequence is tried on its own, and
        // only those that fail alone end with the error.
        for (const llama_seq_id id : running) {
            if (running.size() > 1 && decode({id})) {
                decoded_next({id});
            } else {
                finish(id, result_line(seqs[id].path, "error", "decode failed"));
            }
        }
    }

    return 0;
}
