"""Small helpers shared by the test-model generators.

Every generated model uses opset 17 and IR version 8, which the onnx module
of the build machine writes and the shipped runtime reads.
"""
import onnx
from onnx import helper

OPSET = [helper.make_opsetid("", 17), helper.make_opsetid("com.microsoft", 1)]


def save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="wrenlet-tests")
    model.ir_version = 8
    if metadata:
        for key, value in metadata.items():
            entry = model.metadata_props.add()
            entry.key = key
            entry.value = value
    onnx.save(model, path)
