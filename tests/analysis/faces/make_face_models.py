#!/usr/bin/python3
"""Writes the synthetic face models of the faces tests and benchmark.

usage: make_face_models.py OUT_DIR  (writes OUT_DIR/yunet.onnx and OUT_DIR/sface.onnx)

The detector takes "input" [1, 3, 640, 640] and answers cls/obj/bbox/kps for
strides 8, 16 and 32. Only stride 32 finds anything: one face per 32 x 32 cell
filled with a bright colour (score = mean of the brightest channel / 255), its
box the cell, its landmarks placed in the cell as on the alignment template.
The recogniser takes "data" [1, 3, 112, 112] and answers "fc1" [1, 128]: the
mean colour of the aligned face on its first three values, so faces of one
colour are one person.
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto


def save(model, path):
    model.ir_version = min(model.ir_version, 8)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def detector():
    nodes, outputs = [], []

    def constant(name, array):
        nodes.append(helper.make_node("Constant", [], [name],
                                      value=numpy_helper.from_array(array.astype(np.float32), name + "_v")))
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(array.shape)))

    for stride in (8, 16):
        n = (640 // stride) ** 2
        constant("cls_%d" % stride, np.zeros((1, n, 1)))
        constant("obj_%d" % stride, np.zeros((1, n, 1)))
        constant("bbox_%d" % stride, np.zeros((1, n, 4)))
        constant("kps_%d" % stride, np.zeros((1, n, 10)))

    nodes.append(helper.make_node("ReduceMax", ["input"], ["bright"], axes=[1], keepdims=1))
    nodes.append(helper.make_node("AveragePool", ["bright"], ["pooled"], kernel_shape=[32, 32], strides=[32, 32]))
    nodes.append(helper.make_node("Constant", [], ["scale"],
                                  value=numpy_helper.from_array(np.array([1.0 / 255], dtype=np.float32), "scale_v")))
    nodes.append(helper.make_node("Mul", ["pooled", "scale"], ["unit"]))
    nodes.append(helper.make_node("Constant", [], ["shape"],
                                  value=numpy_helper.from_array(np.array([1, 400, 1], dtype=np.int64), "shape_v")))
    nodes.append(helper.make_node("Reshape", ["unit", "shape"], ["cls_32"]))
    nodes.append(helper.make_node("Identity", ["cls_32"], ["obj_32"]))
    outputs.append(helper.make_tensor_value_info("cls_32", TensorProto.FLOAT, [1, 400, 1]))
    outputs.append(helper.make_tensor_value_info("obj_32", TensorProto.FLOAT, [1, 400, 1]))
    constant("bbox_32", np.tile(np.array([0.5, 0.5, 0.0, 0.0]), (1, 400, 1)))
    template = np.array([38.2946, 51.6963, 73.5318, 51.5014, 56.0252, 71.7366,
                         41.5493, 92.3655, 70.7299, 92.2041]) / 112
    constant("kps_32", np.tile(template, (1, 400, 1)))

    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])
    graph = helper.make_graph(nodes, "detector", [inp], outputs)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def recogniser():
    w = np.zeros((3, 128), dtype=np.float32)
    for c in range(3):
        w[c, c] = 1.0
    nodes = [
        helper.make_node("GlobalAveragePool", ["data"], ["mean"]),
        helper.make_node("Flatten", ["mean"], ["flat"]),
        helper.make_node("Constant", [], ["w"], value=numpy_helper.from_array(w, "w_v")),
        helper.make_node("MatMul", ["flat", "w"], ["fc1"]),
    ]
    inp = helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])
    out = helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 128])
    graph = helper.make_graph(nodes, "recogniser", [inp], [out])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(detector(), os.path.join(out, "yunet.onnx"))
    save(recogniser(), os.path.join(out, "sface.onnx"))
