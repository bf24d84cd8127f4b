"""Generates the models the session and output-reader tests open.

probe.onnx: input "x" float [2, 3]; outputs "as2d" (x itself), "as3d"
(x reshaped to [1, 2, 3]), "count" (int64 [1] holding 75) and "empty"
(int64 [0]). Carries the custom metadata key "greeting" = "hello".

unused_initializer.onnx: "y" = Identity("x"), float [1], beside an initializer
no node reads; the runtime warns about it while loading, so loading it makes
the runtime call the package's logger.
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from onnx_util import save  # noqa: E402


def probe(path):
    nodes = [
        helper.make_node("Identity", ["x"], ["as2d"]),
        helper.make_node("Reshape", ["x", "shape3"], ["as3d"]),
        helper.make_node("Identity", ["count_value"], ["count"]),
        helper.make_node("Identity", ["empty_value"], ["empty"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1, 2, 3], dtype=np.int64), "shape3"),
        numpy_helper.from_array(np.array([75], dtype=np.int64), "count_value"),
        numpy_helper.from_array(np.zeros([0], dtype=np.int64), "empty_value"),
    ]
    graph = helper.make_graph(
        nodes, "probe",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [
            helper.make_tensor_value_info("as2d", TensorProto.FLOAT, [2, 3]),
            helper.make_tensor_value_info("as3d", TensorProto.FLOAT, [1, 2, 3]),
            helper.make_tensor_value_info("count", TensorProto.INT64, [1]),
            helper.make_tensor_value_info("empty", TensorProto.INT64, [0]),
        ],
        inits)
    save(graph, path, {"greeting": "hello"})


def unused_initializer(path):
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"])], "unused_initializer",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
        [numpy_helper.from_array(np.zeros([1], dtype=np.float32), "unused")])
    save(graph, path)


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    probe(os.path.join(out, "probe.onnx"))
    unused_initializer(os.path.join(out, "unused_initializer.onnx"))
