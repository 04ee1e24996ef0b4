#!/usr/bin/env python3
"""Writes a tiny vision-language model pair and a test image for the caption tests.

    make_tiny_vlm.py GGUF_PY_DIR OUT_DIR [standin]

OUT_DIR receives:
  model-random.gguf  2-layer llama-architecture model with random weights
  model-word.gguf    same shape, weights chosen so greedy decoding repeats the token "▁cat"
  model-eos.gguf     same shape, weights chosen so greedy decoding ends at once
  mmproj.gguf        CLIP vision encoder (2 layers, 4 patches) with an MLP projector
  frame.png          16x16 RGB image
  frame-1.png, frame-2.png  two more, of other colours

With "standin", OUT_DIR instead receives model-standin.gguf and
mmproj-standin.gguf, a pair with random weights for the captions bench: the text
model has the shapes of a 0.5-billion-parameter one (24 layers 896 wide, 14
heads sharing 2 key/value heads, a 4864-wide feed-forward, 151936 tokens, f16;
with an output matrix of its own, 0.63 billion parameters),
and the projector turns a 224-pixel picture into 256 tokens through a small
encoder.

The fixed-output models have all attention and feed-forward weights at zero and
every token embedding at one, so the last hidden state is the same vector of
ones whatever the prompt and image are; the output matrix then decides the token.
"""
import struct
import sys
import zlib
from pathlib import Path

import numpy as np

sys.path.insert(0, sys.argv[1])
import gguf  # noqa: E402

OUT = Path(sys.argv[2])
OUT.mkdir(parents=True, exist_ok=True)

N_EMBD = 32      # text model width, also the projector's output width
N_HEAD = 4
N_FF = 64
N_LAYER = 2

V_EMBD = 32      # vision encoder width
V_HEAD = 2
V_FF = 64
V_LAYER = 2
IMAGE = 16
PATCH = 8        # (16 / 8)^2 = 4 patches

# Vocabulary: unknown, begin, end, the two chat-turn markers, 256 byte tokens, one word.
TOKENS = ["<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>"]
TYPES = [gguf.TokenType.UNKNOWN] + [gguf.TokenType.CONTROL] * 4
TOKENS += [f"<0x{b:02X}>" for b in range(256)]
TYPES += [gguf.TokenType.BYTE] * 256
TOKENS.append("\u2581cat")
TYPES.append(gguf.TokenType.NORMAL)
EOS = 2
WORD = len(TOKENS) - 1
N_VOCAB = len(TOKENS)

rng = np.random.default_rng(20261217)


def rand(*shape):
    return rng.normal(0.0, 0.02, size=shape).astype(np.float32)


def rand16(*shape):
    return (rng.standard_normal(size=shape, dtype=np.float32) * np.float32(0.02)).astype(np.float16)


def zeros(*shape):
    return np.zeros(shape, dtype=np.float32)


def ones(*shape):
    return np.ones(shape, dtype=np.float32)


TINY = dict(embd=N_EMBD, head=N_HEAD, head_kv=N_HEAD, ff=N_FF, layer=N_LAYER, vocab=N_VOCAB, dtype=np.float32,
            image=IMAGE, patch=PATCH)
STANDIN = dict(embd=896, head=14, head_kv=2, ff=4864, layer=24, vocab=151936, dtype=np.float16, image=224, patch=14)


def write_text_model(path, kind, shape=TINY):
    embd, head, head_kv, ff, vocab = shape["embd"], shape["head"], shape["head_kv"], shape["ff"], shape["vocab"]
    dtype = shape["dtype"]
    w = gguf.GGUFWriter(str(path), "llama")
    w.add_name(f"tiny-{kind}")
    w.add_context_length(4096)
    w.add_embedding_length(embd)
    w.add_block_count(shape["layer"])
    w.add_feed_forward_length(ff)
    w.add_head_count(head)
    w.add_head_count_kv(head_kv)
    w.add_rope_dimension_count(embd // head)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(gguf.LlamaFileType.ALL_F32 if dtype == np.float32 else gguf.LlamaFileType.MOSTLY_F16)
    w.add_tokenizer_model("llama")
    # Tokens past the fixed ones (the stand-in's) appear in no prompt, only in captions.
    extra = [f"<extra_{i}>" for i in range(vocab - N_VOCAB)]
    w.add_token_list(TOKENS + extra)
    w.add_token_scores([0.0] * vocab)
    w.add_token_types(TYPES + [gguf.TokenType.NORMAL] * len(extra))
    w.add_bos_token_id(1)
    w.add_eos_token_id(EOS)
    w.add_unk_token_id(0)

    fixed = kind not in ("random", "standin")
    layer = zeros if fixed else rand16 if dtype == np.float16 else rand
    w.add_tensor("token_embd.weight", ones(vocab, embd) if fixed else layer(vocab, embd))
    w.add_tensor("output_norm.weight", ones(embd))
    if fixed:
        out = zeros(vocab, embd)
        out[WORD if kind == "word" else EOS, :] = 1.0
        w.add_tensor("output.weight", out)
    else:
        # An output matrix of its own: one tied to random embeddings would make
        # every step repeat the last token.
        w.add_tensor("output.weight", layer(vocab, embd))
    kv = embd // head * head_kv
    for i in range(shape["layer"]):
        w.add_tensor(f"blk.{i}.attn_norm.weight", ones(embd))
        for name, rows in (("attn_q", embd), ("attn_k", kv), ("attn_v", kv), ("attn_output", embd)):
            w.add_tensor(f"blk.{i}.{name}.weight", layer(rows, embd).astype(dtype))
        w.add_tensor(f"blk.{i}.ffn_norm.weight", ones(embd))
        w.add_tensor(f"blk.{i}.ffn_gate.weight", layer(ff, embd).astype(dtype))
        w.add_tensor(f"blk.{i}.ffn_up.weight", layer(ff, embd).astype(dtype))
        w.add_tensor(f"blk.{i}.ffn_down.weight", layer(embd, ff).astype(dtype))
    finish(w)


def write_projector(path, shape=TINY):
    image, patch, n_embd = shape["image"], shape["patch"], shape["embd"]
    w = gguf.GGUFWriter(str(path), "clip")
    w.add_name("tiny-projector")
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_string("clip.projector_type", "mlp")
    w.add_bool("clip.has_vision_encoder", True)
    w.add_bool("clip.use_gelu", True)
    w.add_uint32("clip.vision.image_size", image)
    w.add_uint32("clip.vision.patch_size", patch)
    w.add_uint32("clip.vision.embedding_length", V_EMBD)
    w.add_uint32("clip.vision.feed_forward_length", V_FF)
    w.add_uint32("clip.vision.block_count", V_LAYER)
    w.add_uint32("clip.vision.projection_dim", n_embd)
    w.add_uint32("clip.vision.attention.head_count", V_HEAD)
    w.add_float32("clip.vision.attention.layer_norm_epsilon", 1e-5)
    w.add_array("clip.vision.image_mean", [0.5, 0.5, 0.5])
    w.add_array("clip.vision.image_std", [0.5, 0.5, 0.5])

    n_patches = (image // patch) ** 2
    w.add_tensor("v.patch_embd.weight", rand(V_EMBD, 3, patch, patch))
    w.add_tensor("v.position_embd.weight", rand(n_patches, V_EMBD))
    w.add_tensor("v.pre_ln.weight", ones(V_EMBD))
    w.add_tensor("v.pre_ln.bias", zeros(V_EMBD))
    for i in range(V_LAYER):
        for name in ("attn_q", "attn_k", "attn_v", "attn_out"):
            w.add_tensor(f"v.blk.{i}.{name}.weight", rand(V_EMBD, V_EMBD))
            w.add_tensor(f"v.blk.{i}.{name}.bias", zeros(V_EMBD))
        for name in ("ln1", "ln2"):
            w.add_tensor(f"v.blk.{i}.{name}.weight", ones(V_EMBD))
            w.add_tensor(f"v.blk.{i}.{name}.bias", zeros(V_EMBD))
        w.add_tensor(f"v.blk.{i}.ffn_up.weight", rand(V_FF, V_EMBD))
        w.add_tensor(f"v.blk.{i}.ffn_up.bias", zeros(V_FF))
        w.add_tensor(f"v.blk.{i}.ffn_down.weight", rand(V_EMBD, V_FF))
        w.add_tensor(f"v.blk.{i}.ffn_down.bias", zeros(V_EMBD))
    w.add_tensor("mm.0.weight", rand(N_FF, V_EMBD))
    w.add_tensor("mm.0.bias", zeros(N_FF))
    w.add_tensor("mm.2.weight", rand(n_embd, N_FF))
    w.add_tensor("mm.2.bias", zeros(n_embd))
    finish(w)


def finish(w):
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def write_png(path, size, shift=0):
    rows = b""
    for y in range(size):
        rows += b"\x00" + bytes(v for x in range(size) for v in ((x * 16 + shift) % 256, (y * 16 + 3 * shift) % 256,
                                                                (128 + 7 * shift) % 256))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
                     + chunk(b"IEND", b""))


if sys.argv[3:] == ["standin"]:
    write_text_model(OUT / "model-standin.gguf", "standin", STANDIN)
    write_projector(OUT / "mmproj-standin.gguf", STANDIN)
    sys.exit(0)

for kind in ("random", "word", "eos"):
    write_text_model(OUT / f"model-{kind}.gguf", kind)
write_projector(OUT / "mmproj.gguf")
write_png(OUT / "frame.png", IMAGE)
write_png(OUT / "frame-1.png", IMAGE, 40)
write_png(OUT / "frame-2.png", IMAGE, 150)
