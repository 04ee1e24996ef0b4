// The floor of the captions bench: the caption model's own work for a number
// of frames, without the caption helper. The image and the prompt are tokenized
// once as the helper does it, to learn how many tokens a frame's prompt holds;
// then, for each group of up to N_SEQ frames, that many tokens are evaluated
// into each frame's sequence and N_GEN - 1 decode steps follow, each one batch
// holding a token of every frame of the group (greedy, no end of generation),
// so the model does the work of N_GEN caption tokens a frame. No image is read,
// encoded or projected.
//
//   caption_decode MODEL MMPROJ IMAGE PROMPT N_GEN N_SEQ THREADS FRAMES
//
// Prints the prompt's token count; exits 0 when every step decoded.
#include "chat.h"
#include "common.h"

#include "ggml-backend.h"
#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void quiet(ggml_log_level, const char *, void *) {}

llama_token argmax(const float * logits, int32_t n_vocab) {
    return static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s MODEL MMPROJ IMAGE PROMPT N_GEN N_SEQ THREADS FRAMES\n", argv[0]);
        return 2;
    }
    const int n_gen = std::max(1, std::atoi(argv[5]));
    const int n_seq = std::max(1, std::atoi(argv[6]));
    const int threads = std::max(1, std::atoi(argv[7]));
    const int frames = std::max(0, std::atoi(argv[8]));
    llama_log_set(quiet, nullptr);
    mtmd_helper_log_set(quiet, nullptr);
    ggml_backend_load_all();

    llama_model * model = llama_model_load_from_file(argv[1], llama_model_default_params());
    if (model == nullptr) {
        return 1;
    }
    const llama_vocab * vocab = llama_model_get_vocab(model);
    const int32_t n_vocab = llama_vocab_n_tokens(vocab);

    // The prompt's length, as the helper tokenizes it.
    int32_t n_prompt = 0;
    {
        mtmd_context_params mparams = mtmd_context_params_default();
        mparams.n_threads = threads;
        mparams.print_timings = false;
        mtmd::context_ptr mctx(mtmd_init_from_file(argv[2], model, mparams));
        if (!mctx) {
            return 1;
        }
        common_chat_templates_ptr templates = common_chat_templates_init(model, "", "", "");
        common_chat_msg message;
        message.role = "user";
        message.content = std::string(mtmd_default_marker()) + argv[4];
        const std::string formatted = common_chat_format_single(templates.get(), {}, message, true, true);
        mtmd_helper_bitmap_wrapper image =
            mtmd_helper_bitmap_init_from_file(mctx.get(), argv[3], false, mtmd_helper_init_opt_default());
        if (image.bitmap == nullptr) {
            return 1;
        }
        mtmd::input_chunks chunks(mtmd_input_chunks_init());
        mtmd_input_text text{formatted.c_str(), formatted.size(), true, true};
        const mtmd_bitmap * bitmaps[] = {image.bitmap};
        if (mtmd_tokenize(mctx.get(), chunks.ptr.get(), &text, bitmaps, 1) != 0) {
            return 1;
        }
        n_prompt = static_cast<int32_t>(mtmd_helper_get_n_tokens(chunks.ptr.get()));
        mtmd_bitmap_free(image.bitmap);
    }
    std::printf("%d\n", n_prompt);

    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = static_cast<uint32_t>(GGML_PAD(n_prompt + n_gen, 256) * n_seq);
    cparams.n_seq_max = static_cast<uint32_t>(n_seq);
    cparams.kv_unified = false;
    cparams.n_batch = static_cast<uint32_t>(std::max(2048, n_prompt));
    cparams.n_threads = threads;
    cparams.n_threads_batch = threads;
    llama_context * ctx = llama_init_from_model(model, cparams);
    if (ctx == nullptr) {
        return 1;
    }
    llama_memory_t memory = llama_get_memory(ctx);
    common_batch batch(ctx);

    std::vector<llama_token> next(n_seq);
    for (int done = 0; done < frames; done += n_seq) {
        const int group = std::min(n_seq, frames - done);
        for (int s = 0; s < group; ++s) {
            batch.clear();
            for (int32_t i = 0; i < n_prompt; ++i) {
                batch.add(static_cast<llama_token>((s * 7919 + i * 104729) % n_vocab), i, s, i == n_prompt - 1);
            }
            if (llama_process(ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get()) != 0) {
                return 1;
            }
            next[s] = argmax(llama_get_logits_ith(ctx, -1), n_vocab);
        }
        for (int step = 1; step < n_gen; ++step) {
            batch.clear();
            std::vector<int32_t> at(group);
            for (int s = 0; s < group; ++s) {
                at[s] = batch.add(next[s], n_prompt + step - 1, s, true);
            }
            if (llama_process(ctx, LLAMA_PROCESS_TYPE_DECODE, batch.get()) != 0) {
                return 1;
            }
            for (int s = 0; s < group; ++s) {
                next[s] = argmax(llama_get_logits_ith(ctx, at[s]), n_vocab);
            }
        }
        for (int s = 0; s < group; ++s) {
            llama_memory_seq_rm(memory, s, -1, -1);
        }
    }
    llama_free(ctx);
    llama_model_free(model);
    return 0;
}
