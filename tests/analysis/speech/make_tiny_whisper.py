#!/usr/bin/env python3
"""Writes a tiny whisper model with random weights in whisper.cpp's ggml file
format: the real layout (multilingual vocabulary, 80 mel bins, 1500 audio
positions) with a one-layer encoder and decoder of width 32. Large weights and
the convolution weights are 16-bit floats; the rest 32-bit. The decoder's
final layer norm is a constant, so every step sees the same logits: the end
token first, then one made-up word (WORD_TOKEN). The blank suppression forbids
the end token as the first token, so every 30-second window decodes to that one
word and stops, quickly and without temperature fallback. whisper-cli loads the
model and runs its whole pipeline (mel, encoder, language detection, decoder,
JSON output) on it.

usage: make_tiny_whisper.py OUTPUT [SEED]
"""
import struct
import sys

import numpy as np

N_VOCAB = 51865          # multilingual: language detection works
N_TEXT_TOKENS = 50257    # the plain text tokens written to the file
N_AUDIO_CTX = 1500
N_TEXT_CTX = 128
N_STATE = 32
N_HEAD = 2
N_LAYER = 1
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1
EOT_TOKEN = 50257
WORD_TOKEN = 1000


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(int(sys.argv[2]) if len(sys.argv) > 2 else 7)

    def write_array(f, name, data, f16):
        # numpy order (outermost first); ggml stores ne[0] = innermost first.
        data = data.astype(np.float16 if f16 else np.float32)
        encoded = name.encode()
        f.write(struct.pack("<iii", data.ndim, len(encoded), 1 if f16 else 0))
        for dim in reversed(data.shape):
            f.write(struct.pack("<i", dim))
        f.write(encoded)
        f.write(data.tobytes())

    def tensor(f, name, shape, f16, scale=0.2, value=None):
        if value is None:
            data = rng.standard_normal(shape).astype(np.float32) * scale
        else:
            data = np.full(shape, value, dtype=np.float32)
        write_array(f, name, data, f16)

    def attention(f, prefix, n):
        tensor(f, prefix + ".query.weight", (n, n), True)
        tensor(f, prefix + ".query.bias", (n,), False)
        tensor(f, prefix + ".key.weight", (n, n), True)
        tensor(f, prefix + ".value.weight", (n, n), True)
        tensor(f, prefix + ".value.bias", (n,), False)
        tensor(f, prefix + ".out.weight", (n, n), True)
        tensor(f, prefix + ".out.bias", (n,), False)

    def block(f, prefix, n, cross):
        tensor(f, prefix + ".mlp_ln.weight", (n,), False, value=1.0)
        tensor(f, prefix + ".mlp_ln.bias", (n,), False, value=0.0)
        tensor(f, prefix + ".mlp.0.weight", (4 * n, n), True)
        tensor(f, prefix + ".mlp.0.bias", (4 * n,), False)
        tensor(f, prefix + ".mlp.2.weight", (n, 4 * n), True)
        tensor(f, prefix + ".mlp.2.bias", (n,), False)
        tensor(f, prefix + ".attn_ln.weight", (n,), False, value=1.0)
        tensor(f, prefix + ".attn_ln.bias", (n,), False, value=0.0)
        attention(f, prefix + ".attn", n)
        if cross:
            tensor(f, prefix + ".cross_attn_ln.weight", (n,), False, value=1.0)
            tensor(f, prefix + ".cross_attn_ln.bias", (n,), False, value=0.0)
            attention(f, prefix + ".cross_attn", n)

    letters = "aeioukmnlrst"
    with open(out, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_LAYER,
                            N_TEXT_CTX, N_STATE, N_HEAD, N_LAYER, N_MELS, FTYPE_F16))
        f.write(struct.pack("<ii", N_MELS, N_FFT))
        f.write(np.abs(rng.standard_normal((N_MELS, N_FFT))).astype(np.float32).tobytes())
        f.write(struct.pack("<i", N_TEXT_TOKENS))
        for i in range(N_TEXT_TOKENS):
            # Distinct made-up words; the decoder's blank suppression needs " ".
            word = " " if i == 220 else " " + "".join(letters[(i // 12 ** k) % 12] for k in range(5))
            encoded = word.encode()
            f.write(struct.pack("<I", len(encoded)))
            f.write(encoded)

        tensor(f, "encoder.positional_embedding", (N_AUDIO_CTX, N_STATE), False)
        tensor(f, "encoder.conv1.weight", (N_STATE, N_MELS, 3), True)
        tensor(f, "encoder.conv1.bias", (N_STATE, 1), False)
        tensor(f, "encoder.conv2.weight", (N_STATE, N_STATE, 3), True)
        tensor(f, "encoder.conv2.bias", (N_STATE, 1), False)
        tensor(f, "encoder.ln_post.weight", (N_STATE,), False, value=1.0)
        tensor(f, "encoder.ln_post.bias", (N_STATE,), False, value=0.0)
        for i in range(N_LAYER):
            block(f, "encoder.blocks.%d" % i, N_STATE, False)

        tensor(f, "decoder.positional_embedding", (N_TEXT_CTX, N_STATE), False)
        # With the final norm constant at all ones, a token's logit is the sum of
        # its embedding row: 30 for the end token, 15 for the word, about 0 else.
        embedding = rng.standard_normal((N_VOCAB, N_STATE)).astype(np.float32) * 0.05
        embedding[EOT_TOKEN, :] = 30.0 / N_STATE
        embedding[WORD_TOKEN, :] = 15.0 / N_STATE
        write_array(f, "decoder.token_embedding.weight", embedding, True)
        tensor(f, "decoder.ln.weight", (N_STATE,), False, value=0.0)
        tensor(f, "decoder.ln.bias", (N_STATE,), False, value=1.0)
        for i in range(N_LAYER):
            block(f, "decoder.blocks.%d" % i, N_STATE, True)


if __name__ == "__main__":
    main()
