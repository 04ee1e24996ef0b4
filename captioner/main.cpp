// tovimar-caption: loads a vision-language model once, then answers each image
// path read from standard input with one JSON line on standard output.
//
//   tovimar-caption -m model.gguf --mmproj mmproj.gguf -p prompt [llama.cpp options] < image_paths
//
// Output: {"ready":true} once the model is loaded, then for every non-empty
// input line, in order, {"path":"...","text":"..."} or {"path":"...","error":"..."}.
// Every line is flushed as soon as it is written. llama.cpp's own messages go
// to standard error.

#include "arg.h"
#include "chat.h"
#include "common.h"
#include "log.h"
#include "sampling.h"

#include "ggml-backend.h"
#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"

#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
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

// Writes one result line; `key` is "text" or "error".
void emit(const std::string & path, const char * key, const std::string & value) {
    std::printf("{\"path\":\"%s\",\"%s\":\"%s\"}\n", json_escape(path).c_str(), key, json_escape(value).c_str());
    std::fflush(stdout);
}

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
    common_sampler_ptr sampler(common_sampler_init(model, params.sampling));
    common_batch batch(lctx);

    common_chat_msg message;
    message.role = "user";
    message.content = std::string(mtmd_default_marker()) + params.prompt;
    const std::string formatted =
        common_chat_format_single(templates.get(), {}, message, /*add_ass=*/true, params.use_jinja);

    const int n_max = params.n_predict > 0 ? params.n_predict : 64;
    const mtmd_helper_init_opt image_opt = mtmd_helper_init_opt_default();

    std::fputs("{\"ready\":true}\n", stdout);
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string path = trim(line);
        if (path.empty()) {
            continue;
        }

        llama_memory_clear(llama_get_memory(lctx), true);
        common_sampler_reset(sampler.get());

        // Only a regular file can hold an image; a path with a NUL byte
        // cannot name one (the C library would read a shorter path).
        struct stat st {};
        const bool regular_file =
            path.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        mtmd_helper_bitmap_wrapper image{nullptr, nullptr};
        if (regular_file) {
            image = mtmd_helper_bitmap_init_from_file(mctx.get(), path.c_str(), /*placeholder=*/false, image_opt);
        }
        if (image.video_ctx != nullptr) {
            mtmd_helper_video_free(image.video_ctx);
        }
        if (image.bitmap == nullptr) {
            emit(path, "error", "cannot read image");
            continue;
        }

        mtmd_input_chunks * chunks = mtmd_input_chunks_init();
        mtmd_input_text text;
        text.text = formatted.c_str();
        text.text_len = formatted.size();
        text.add_special = true;
        text.parse_special = true;
        const mtmd_bitmap * bitmaps[] = {image.bitmap};
        llama_pos n_past = 0;

        if (mtmd_tokenize(mctx.get(), chunks, &text, bitmaps, 1) != 0) {
            emit(path, "error", "tokenize failed");
        } else if (mtmd_helper_eval_chunks(mctx.get(), lctx, chunks, 0, 0, params.n_batch, true, &n_past) != 0) {
            emit(path, "error", "eval failed");
        } else {
            std::vector<llama_token> tokens;
            bool failed = false;
            for (int i = 0; i < n_max; ++i) {
                const llama_token token = common_sampler_sample(sampler.get(), lctx, -1, false);
                common_sampler_accept(sampler.get(), token, true);
                if (llama_vocab_is_eog(vocab, token)) {
                    break;
                }
                tokens.push_back(token);
                batch.clear();
                batch.add(token, n_past++, 0, true);
                if (llama_process(lctx, LLAMA_PROCESS_TYPE_DECODE, batch.get()) != 0) {
                    failed = true;
                    break;
                }
            }
            if (failed) {
                emit(path, "error", "decode failed");
            } else {
                emit(path, "text", trim(common_detokenize(lctx, tokens, true)));
            }
        }

        mtmd_input_chunks_free(chunks);
        mtmd_bitmap_free(image.bitmap);
    }

    return 0;
}
