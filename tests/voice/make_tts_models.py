# Tiny stand-ins for the four speech models, with the real tensor names, types
# and shapes: make_tts_models.py <folder> <multilingual 0|1> <stop_at> <grow 0|1>.
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper

H = 4
V = 6600
def vi(name, t, shape):
    return helper.make_tensor_value_info(name, t, shape)
def const(name, arr):
    return numpy_helper.from_array(np.array(arr), name)
def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)

def embedder(path, multilingual):
    table = np.zeros((V, H), np.float32)
    table[:, 0] = np.arange(V) / 1000.0
    table[:, 1] = 1.0
    inputs = [vi("input_ids", TensorProto.INT64, [1, "n"])]
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["g" if multilingual else "inputs_embeds"], axis=0)]
    inits = [numpy_helper.from_array(table, "table")]
    if multilingual:
        inputs += [vi("position_ids", TensorProto.INT64, [1, "n"]), vi("exaggeration", TensorProto.FLOAT, [1])]
        inits.append(const("ax2", np.array([2], np.int64)))
        nodes += [helper.make_node("Cast", ["position_ids"], ["pf"], to=TensorProto.FLOAT),
                  helper.make_node("Unsqueeze", ["pf", "ax2"], ["pu"]),
                  helper.make_node("Add", ["g", "pu"], ["s1"]),
                  helper.make_node("Add", ["s1", "exaggeration"], ["inputs_embeds"])]
    graph = helper.make_graph(nodes, "embed", inputs, [vi("inputs_embeds", TensorProto.FLOAT, [1, "n", H])], inits)
    save(graph, path)

def encoder(path):
    inits = [const("s3", np.array([1, 1, 1], np.int64)), const("f3", np.array([1, 2, H], np.int64)),
             const("s2", np.array([1, 1], np.int64)), const("e2", np.array([1, 8], np.int64)),
             const("ff", np.array([1, 160], np.int64))]
    nodes = [helper.make_node("ReduceMean", ["audio_values"], ["m"], keepdims=0),
             helper.make_node("Reshape", ["m", "s3"], ["m3"]),
             helper.make_node("Expand", ["m3", "f3"], ["audio_features"]),
             helper.make_node("Constant", [], ["audio_tokens"], value=numpy_helper.from_array(np.array([[11, 12, 13]], np.int64))),
             helper.make_node("Reshape", ["m", "s2"], ["m2"]),
             helper.make_node("Expand", ["m2", "e2"], ["speaker_embeddings"]),
             helper.make_node("Expand", ["m2", "ff"], ["speaker_features"])]
    outputs = [vi("audio_features", TensorProto.FLOAT, [1, 2, H]), vi("audio_tokens", TensorProto.INT64, [1, 3]),
               vi("speaker_embeddings", TensorProto.FLOAT, [1, 8]), vi("speaker_features", TensorProto.FLOAT, [1, 160])]
    graph = helper.make_graph(nodes, "encoder", [vi("audio_values", TensorProto.FLOAT, [1, "L"])], outputs, inits)
    save(graph, path)

# Picks token 100 + L (L the cache length after this run) while the attention mask
# (and, with positions, the last position) agree with the cache; 7 when they do not;
# the stop token once L reaches stop_at. Without grow the cache never keeps the past.
def language_model(path, layers, with_pos, stop_at, grow):
    inputs = [vi("inputs_embeds", TensorProto.FLOAT, [1, "S", H]), vi("attention_mask", TensorProto.INT64, [1, "T"])]
    if with_pos:
        inputs.append(vi("position_ids", TensorProto.INT64, [1, "S"]))
    outputs = [vi("logits", TensorProto.FLOAT, [1, "S", V])]
    inits = [const("ax1", np.array([1], np.int64)), const("ax2", np.array([2], np.int64)),
             const("kvshape", np.array([1, 16, 1, 64], np.int64)), const("i2", np.array(2, np.int64)),
             const("i1", np.array(1, np.int64)), const("hundred", np.array(100, np.int64)),
             const("seven", np.array(7, np.int64)), const("stop", np.array(6562, np.int64)),
             const("stop_at", np.array(stop_at, np.int64)), const("depth", np.array(V, np.int64)),
             const("onoff", np.array([0.0, 1.0], np.float32)), const("z0", np.array([0], np.int64)),
             const("vdim", np.array([V], np.int64)), const("one", np.array([1], np.int64))]
    nodes = [helper.make_node("ReduceSum", ["inputs_embeds", "ax2"], ["red"], keepdims=1),
             helper.make_node("Unsqueeze", ["red", "ax1"], ["u"]),
             helper.make_node("Expand", ["u", "kvshape"], ["e"]),
             helper.make_node("Cast", ["e"], ["h"], to=TensorProto.FLOAT16)]
    for i in range(layers):
        for kv in ("key", "value"):
            past = f"past_key_values.{i}.{kv}"
            present = f"present.{i}.{kv}"
            inputs.append(vi(past, TensorProto.FLOAT16, [1, 16, f"P{i}{kv}", 64]))
            outputs.append(vi(present, TensorProto.FLOAT16, [1, 16, f"Q{i}{kv}", 64]))
            if grow:
                nodes.append(helper.make_node("Concat", [past, "h"], [present], axis=2))
            else:
                nodes.append(helper.make_node("Identity", ["h"], [present]))
    nodes += [helper.make_node("Shape", ["present.0.key"], ["shp"]),
              helper.make_node("Gather", ["shp", "i2"], ["L"], axis=0),
              helper.make_node("Shape", ["attention_mask"], ["tshp"]),
              helper.make_node("Gather", ["tshp", "i1"], ["T"], axis=0),
              helper.make_node("Equal", ["L", "T"], ["ok0"])]
    ok = "ok0"
    if with_pos:
        nodes += [helper.make_node("ReduceMax", ["position_ids"], ["last"], keepdims=0),
                  helper.make_node("Add", ["last", "i1"], ["next"]),
                  helper.make_node("Equal", ["next", "L"], ["okp"]),
                  helper.make_node("And", ["ok0", "okp"], ["ok1"])]
        ok = "ok1"
    nodes += [helper.make_node("Add", ["L", "hundred"], ["cand"]),
              helper.make_node("Where", [ok, "cand", "seven"], ["tok0"]),
              helper.make_node("GreaterOrEqual", ["L", "stop_at"], ["done"]),
              helper.make_node("Where", ["done", "stop", "tok0"], ["tok"]),
              helper.make_node("Reshape", ["tok", "one"], ["tok1"]),
              helper.make_node("OneHot", ["tok1", "depth", "onoff"], ["oh"]),
              helper.make_node("Shape", ["inputs_embeds"], ["eshp"]),
              helper.make_node("Slice", ["eshp", "z0", "ax2"], ["bs"]),
              helper.make_node("Concat", ["bs", "vdim"], ["full"], axis=0),
              helper.make_node("Expand", ["oh", "full"], ["logits"])]
    graph = helper.make_graph(nodes, "lm", inputs, outputs, inits)
    save(graph, path)

# 240 samples per token, each token / 10,000.
def decoder(path):
    inputs = [vi("speech_tokens", TensorProto.INT64, [1, "N"]), vi("speaker_embeddings", TensorProto.FLOAT, [1, 8]),
              vi("speaker_features", TensorProto.FLOAT, [1, 2, 80])]
    inits = [const("scale", np.array(10000.0, np.float32)), const("ax2", np.array([2], np.int64)),
             const("rep", np.array([1, 1, 240], np.int64)), const("flat", np.array([1, -1], np.int64))]
    nodes = [helper.make_node("Cast", ["speech_tokens"], ["f"], to=TensorProto.FLOAT),
             helper.make_node("Div", ["f", "scale"], ["d"]),
             helper.make_node("Unsqueeze", ["d", "ax2"], ["u"]),
             helper.make_node("Expand", ["u", "rep"], ["e"]),
             helper.make_node("Reshape", ["e", "flat"], ["waveform"])]
    graph = helper.make_graph(nodes, "decoder", inputs, [vi("waveform", TensorProto.FLOAT, [1, "W"])], inits)
    save(graph, path)

if __name__ == "__main__":
    folder, multilingual, stop_at, grow = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3]), sys.argv[4] == "1"
    names = (["embed_tokens.onnx", "speech_encoder.onnx", "language_model_q4f16.onnx", "conditional_decoder.onnx"]
             if multilingual else
             ["embed_tokens_q4f16.onnx", "speech_encoder_q4f16.onnx", "language_model_q4f16.onnx", "conditional_decoder_q4f16.onnx"])
    embedder(f"{folder}/{names[0]}", multilingual)
    encoder(f"{folder}/{names[1]}")
    language_model(f"{folder}/{names[2]}", 30 if multilingual else 24, not multilingual, stop_at, grow)
    decoder(f"{folder}/{names[3]}")
