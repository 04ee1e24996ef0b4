#!/usr/bin/env python3
"""Copies of the real text models in the shape the application loads.

usage: adapt_ocr_models.py SOURCE_DIR OUT_DIR

SOURCE_DIR holds det.onnx, rec.onnx and keys.txt (scripts/setup.d/ocr-models.sh).
Each model's single output is renamed "fetch_name_0" and its single input "x";
the recogniser gets its character list as the metadata value "character".
"""
import pathlib
import sys

import onnx


def rename_value(model, old, new):
    if old == new:
        return
    graph = model.graph
    for node in graph.node:
        node.input[:] = [new if n == old else n for n in node.input]
        node.output[:] = [new if n == old else n for n in node.output]
    for value in list(graph.input) + list(graph.output) + list(graph.value_info):
        if value.name == old:
            value.name = new


def adapt(source, out, metadata=None):
    model = onnx.load(str(source))
    initializers = {i.name for i in model.graph.initializer}
    inputs = [i for i in model.graph.input if i.name not in initializers]
    assert len(inputs) == 1 and len(model.graph.output) == 1, source
    rename_value(model, inputs[0].name, "x")
    rename_value(model, model.graph.output[0].name, "fetch_name_0")
    if metadata:
        kept = [p for p in model.metadata_props if p.key not in metadata]
        del model.metadata_props[:]
        model.metadata_props.extend(kept)
        for key, value in metadata.items():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, value
    onnx.save(model, str(out))


def main():
    source, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    keys = (source / "keys.txt").read_text(encoding="utf-8")
    adapt(source / "det.onnx", out / "det.onnx")
    adapt(source / "rec.onnx", out / "rec.onnx", {"character": keys})


if __name__ == "__main__":
    main()
