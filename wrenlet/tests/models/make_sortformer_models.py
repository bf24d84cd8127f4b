"""Generates the streaming diarizer models the diarization tests open.

Every model takes the six streaming inputs ("chunk" [1, Tc, 128] log-mel
frames, "spkcache" [1, S, 512], "fifo" [1, F, 512] and their int64 [1]
lengths) and answers with a rule a test can predict from synthesised tones:

- Speaker k listens to mel bands 16k .. 16k+15. Per feature frame its energy
  is the largest of those 16 log-mel values; frames at or beyond
  "chunk_lengths" count as silence (SILENCE below), so padding never speaks.
- "preds_hires" rows of the chunk: sigmoid(energy - THRESHOLD), per frame.
- Per encoder frame (8 feature frames) the mean energy E (8 values) is the
  embedding: "chunk_pre_encode_embs" holds E repeated 64 times (512 values).
- Cache and FIFO rows are scored from their own embeddings the same way:
  sigmoid(row[0:8] - THRESHOLD). So cached rows carry the speakers they were
  heard with, and a silence embedding of SILENCE values is silent.
- "preds_diar" = cache rows, FIFO rows, then sigmoid(E - THRESHOLD) for the
  chunk's encoder frames; "preds_hires" repeats each cache and FIFO row 8
  times before the chunk's frames. Both therefore have S + F + Tc/8 encoder
  frames, as the streaming code expects.

Tones placed at the centre of each speaker's band group (see
wrenlet/tests/diar_synth.hpp) reach an energy of -1.7 (speaker 0) to 3.5
(speaker 7) at amplitude 0.3; their leakage into other groups stays below
-11, and silence is ln(2^-24) = -16.6, so THRESHOLD = -6 separates them.

Files:
- diar_tones.onnx: the model above with the streaming profile 340, 40, 264,
  40, 300 in its metadata and a silence embedding of 512 SILENCE values.
  Also written as diar/nemotron3_diar_v3.onnx for the server's tests.
- diar_nometa.onnx: no custom metadata.
- diar_meta_<case>.onnx: metadata cases (METADATA_CASES below).
- diar_fixed.onnx: fixed time dimensions: chunk 3040 frames, spkcache 0 and
  fifo 0 rows (so only a first step runs).
- diar_chunk_symbolic.onnx: chunk symbolic, spkcache and fifo fixed at 0.
- diar_no_hires.onnx, diar_prefixed.onnx: refused at load (no "preds_hires";
  "preds_diarization" instead of "preds_diar").
- diar_no_embs.onnx, diar_short_diar.onnx, diar_short_hires.onnx,
  diar_short_embs.onnx, diar_narrow_diar.onnx, diar_narrow_embs.onnx:
  outputs that a streaming step must refuse (missing, one row short, or the
  wrong width).
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from onnx_util import save  # noqa: E402

THRESHOLD = -6.0
SILENCE = -16.635532  # ln(2^-24), the log-mel value of a silent frame
SERVER_PROFILE = {"chunk_len": "340", "fifo_len": "40", "spkcache_len": "264", "right_context": "40",
                  "spkcache_update_period": "300"}


def sil_text(values, separator=", "):
    return separator.join(values)


SIL_512 = sil_text([f"{SILENCE}"] * 512)

# name -> metadata. The tests hold the matching expectations.
METADATA_CASES = {
    # chunk_len texts; the other keys carry distinct valid values.
    "plus": {"chunk_len": "+300", "fifo_len": "7", "spkcache_len": "16", "right_context": "3",
             "spkcache_update_period": "9"},
    "zeros": {"chunk_len": "000300"},
    "lead_blank": {"chunk_len": " 300"},
    "trail_blank": {"chunk_len": "300 "},
    "minus": {"chunk_len": "-300"},
    "exponent": {"chunk_len": "3e2"},
    "lone_plus": {"chunk_len": "+"},
    "lone_minus": {"chunk_len": "-"},
    "empty": {"chunk_len": ""},
    "double_plus": {"chunk_len": "++300"},
    "u64_max": {"chunk_len": "18446744073709551615"},
    "u64_over": {"chunk_len": "18446744073709551616"},
    "zero": {"chunk_len": "0"},
    # silence embeddings
    "sil_511": {"learnable_sil_emb": sil_text(["0.5"] * 511)},
    "sil_513": {"learnable_sil_emb": sil_text(["0.5"] * 513)},
    "sil_empty_piece": {"learnable_sil_emb": sil_text(["0.5"] * 256 + [""] + ["0.5"] * 256)},
    "sil_bad_piece": {"learnable_sil_emb": sil_text(["0.5"] * 256 + ["x1"] + ["0.5"] * 256)},
    "sil_unicode_blank": {"learnable_sil_emb": sil_text(["\u00a00.5\u3000"] * 512, ",")},
    "sil_mixed": {"learnable_sil_emb": sil_text(["-1.5e-1", "+2", "inf"] + ["0"] * 509, ",\t")},
}


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def build(path, metadata=None, chunk_dim="chunk_frames", cache_dim="spkcache_frames", fifo_dim="fifo_frames",
          outputs=("preds_diar", "preds_hires", "chunk_pre_encode_embs"), rename=None, short=(), narrow=()):
    rename = rename or {}
    inits = [
        const("thr", np.float32(THRESHOLD)),
        const("silence", np.float32(SILENCE)),
        const("groups_shape", np.array([1, -1, 8, 16], np.int64)),
        const("frames_shape", np.array([1, -1, 8, 8], np.int64)),
        const("tile64", np.array([1, 1, 64], np.int64)),
        const("tile8", np.array([1, 1, 8, 1], np.int64)),
        const("hires_scale", np.array([1, 8, 1], np.int64)),
        const("i0", np.array([0], np.int64)),
        const("i1", np.array([1], np.int64)),
        const("i8", np.array([8], np.int64)),
        const("axis2", np.array([2], np.int64)),
        const("axis1", np.array([1], np.int64)),
        const("minus1", np.array([-1], np.int64)),
        const("s0", np.int64(0)),
        const("s1", np.int64(1)),
        const("w7", np.array([7], np.int64)),
        const("w256", np.array([256], np.int64)),
    ]
    n = helper.make_node
    nodes = [
        # per-frame group energies, silence beyond chunk_lengths
        n("Reshape", ["chunk", "groups_shape"], ["grouped"]),
        n("ReduceMax", ["grouped"], ["group_energy"], axes=[3], keepdims=0),
        n("Shape", ["chunk"], ["chunk_shape"]),
        n("Gather", ["chunk_shape", "s1"], ["chunk_frames"], axis=0),
        n("Range", ["s0", "chunk_frames", "s1"], ["frame_index"]),
        n("Less", ["frame_index", "chunk_lengths"], ["valid"]),
        n("Unsqueeze", ["valid", "valid_axes"], ["valid3"]),
        n("Where", ["valid3", "group_energy", "silence"], ["energy"]),
        n("Sub", ["energy", "thr"], ["energy_logit"]),
        n("Sigmoid", ["energy_logit"], ["chunk_hires"]),
        # per encoder frame
        n("Reshape", ["energy", "frames_shape"], ["energy_frames"]),
        n("ReduceMean", ["energy_frames"], ["enc_energy"], axes=[2], keepdims=0),
        n("Tile", ["enc_energy", "tile64"], ["embs_full"]),
        n("Sub", ["enc_energy", "thr"], ["enc_logit"]),
        n("Sigmoid", ["enc_logit"], ["chunk_diar"]),
        # cache and FIFO rows scored from their embeddings
        n("Slice", ["spkcache", "i0", "i8", "axis2"], ["cache_e"]),
        n("Sub", ["cache_e", "thr"], ["cache_logit"]),
        n("Sigmoid", ["cache_logit"], ["cache_p"]),
        n("Slice", ["fifo", "i0", "i8", "axis2"], ["fifo_e"]),
        n("Sub", ["fifo_e", "thr"], ["fifo_logit"]),
        n("Sigmoid", ["fifo_logit"], ["fifo_p"]),
        n("Concat", ["cache_p", "fifo_p"], ["context_p"], axis=1),
        n("Concat", ["context_p", "chunk_diar"], ["diar_full"], axis=1),
        n("Unsqueeze", ["context_p", "axis2"], ["context_p4"]),
        n("Tile", ["context_p4", "tile8"], ["context_rep"]),
        n("Shape", ["context_p"], ["context_shape"]),
        n("Mul", ["context_shape", "hires_scale"], ["context_hires_shape"]),
        n("Reshape", ["context_rep", "context_hires_shape"], ["context_hires"]),
        n("Concat", ["context_hires", "chunk_hires"], ["hires_full"], axis=1),
    ]
    inits.append(const("valid_axes", np.array([0, 2], np.int64)))

    produced = {"preds_diar": "diar_full", "preds_hires": "hires_full", "chunk_pre_encode_embs": "embs_full"}
    for name in short:  # one row fewer than the step needs
        nodes.append(n("Slice", [produced[name], "i0", "minus1", "axis1"], [produced[name] + "_short"]))
        produced[name] += "_short"
    for name in narrow:  # another last dimension
        width = "w256" if name == "chunk_pre_encode_embs" else "w7"
        nodes.append(n("Slice", [produced[name], "i0", width, "axis2"], [produced[name] + "_narrow"]))
        produced[name] += "_narrow"
    graph_outputs = []
    for name in outputs:
        out_name = rename.get(name, name)
        nodes.append(n("Identity", [produced[name]], [out_name]))
        graph_outputs.append(helper.make_tensor_value_info(
            out_name, TensorProto.FLOAT, ["batch", f"{out_name}_rows", f"{out_name}_width"]))

    used = {name for node in nodes for name in node.input}
    inits = [init for init in inits if init.name in used]
    f32, i64 = TensorProto.FLOAT, TensorProto.INT64
    graph = helper.make_graph(
        nodes, "diar_tones",
        [
            helper.make_tensor_value_info("chunk", f32, [1, chunk_dim, 128]),
            helper.make_tensor_value_info("chunk_lengths", i64, [1]),
            helper.make_tensor_value_info("spkcache", f32, [1, cache_dim, 512]),
            helper.make_tensor_value_info("spkcache_lengths", i64, [1]),
            helper.make_tensor_value_info("fifo", f32, [1, fifo_dim, 512]),
            helper.make_tensor_value_info("fifo_lengths", i64, [1]),
        ],
        graph_outputs, inits)
    save(graph, path, metadata)


def main(out):
    os.makedirs(os.path.join(out, "diar"), exist_ok=True)
    tones_meta = dict(SERVER_PROFILE, learnable_sil_emb=SIL_512)
    build(os.path.join(out, "diar_tones.onnx"), tones_meta)
    build(os.path.join(out, "diar", "nemotron3_diar_v3.onnx"), tones_meta)
    build(os.path.join(out, "diar_nometa.onnx"))
    for name, meta in METADATA_CASES.items():
        build(os.path.join(out, f"diar_meta_{name}.onnx"), meta)
    build(os.path.join(out, "diar_fixed.onnx"), tones_meta, chunk_dim=3040, cache_dim=0, fifo_dim=0)
    build(os.path.join(out, "diar_chunk_symbolic.onnx"), tones_meta, cache_dim=0, fifo_dim=0)
    build(os.path.join(out, "diar_no_hires.onnx"), tones_meta, outputs=("preds_diar", "chunk_pre_encode_embs"))
    build(os.path.join(out, "diar_prefixed.onnx"), tones_meta, rename={"preds_diar": "preds_diarization"})
    build(os.path.join(out, "diar_no_embs.onnx"), tones_meta, outputs=("preds_diar", "preds_hires"))
    build(os.path.join(out, "diar_short_diar.onnx"), tones_meta, short=("preds_diar",))
    build(os.path.join(out, "diar_short_hires.onnx"), tones_meta, short=("preds_hires",))
    build(os.path.join(out, "diar_short_embs.onnx"), tones_meta, short=("chunk_pre_encode_embs",))
    build(os.path.join(out, "diar_narrow_diar.onnx"), tones_meta, narrow=("preds_diar",))
    build(os.path.join(out, "diar_narrow_embs.onnx"), tones_meta, narrow=("chunk_pre_encode_embs",))


if __name__ == "__main__":
    main(sys.argv[1])
