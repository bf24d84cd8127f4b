"""Generates the transcription (TDT) test models.

tdt/ is a complete model folder (vocab.txt, encoder-model.onnx,
decoder_joint-model.onnx) that turns tones into tokens. The recipe, which
tests/tdt_synth.hpp follows to synthesise audio for a chosen transcript:

* Token k of TOKENS (ids 0..16) owns the tone FREQS[k] Hz; id 17 "<blk>" is
  the blank, so V = 18 and the joint's logits have V + 5 values.
* Audio: white noise of amplitude 0.002 throughout, each token a sine of
  amplitude 0.3 over whole encoder frames (1280 samples = 80 ms) with 10 ms
  raised-cosine ramps, and after the last token a gap and a chord of all 17
  tones. The chord gives every band of the normalised features a large
  excursion, so a band that no token uses never reads noise as a tone.
* Encoder: averages each group of 8 feature frames (a short last group is
  padded with zeros), then per token the mean of its detector bands BANDS[k] (a 4-bit
  MatMulNBits product with 0/1 weights, then a 1/n scale). A token is present
  in a frame when that mean is above 0 (normalised features are above their
  band's mean during a tone). Outputs per frame, D = 4 * 17 values:
  onset[k] (present here, absent in the frame before), then cont1[k],
  cont2[k], cont3[k]: token k present 1, 2, 3 frames later with no onset of
  any token in that frame.
* Joint: token logit of k = 10 * onset[k]; blank = 5 + 2 * (sum of onsets),
  so a single onset emits its token and the chord (17 onsets) is a blank.
  Duration d = 1 + a1 + a1*a2 + a1*a2*a3 with ai = cont_i of the onset
  token (capped at 1), duration logits -(i - d)^2 for i = 0..4. So a token
  of m frames starting at frame s is emitted at frame s with duration
  min(m, 4), and decoding continues at frame s + min(m, 4). The states pass
  through unchanged; the previous token is not used.

echo/ holds joints for decoding tests whose logits are chosen through the
encoder frame: the frame of D = 4L values is read as rows r0..r3 of L values
and logits = r0 + h * r1 + last * r2 + c * r3, where h and c are element 0 of
the two input states and last is "targets" as a float. The joint returns
both states plus one (h) and plus two (c), so h counts the state updates.
Variants: echo_int_logits (logits as int64), echo_no_logits (no "outputs"),
echo_no_state (no "output_states_2"), echo_flat_state (state outputs of two
dimensions), echo_big_state (state outputs [2, 1, 640, 2]), echo_int_state
("output_states_1" as int64).

Encoder variants for error tests: enc_2d (outputs of two dimensions),
enc_empty_lengths (encoded_lengths of no element), enc_no_lengths (no
encoded_lengths output).
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from onnx_util import save  # noqa: E402

TOKENS = ["<unk>", "\u2581Hello", ",", "\u2581world", ".", "\u2581the", "\u2581quick", "\u2581brown", "\u2581fox", "?",
          "\u2581in", "2", "0", "4", "\u2581don", "'", "t"]
BLANK = "<blk>"
V = len(TOKENS) + 1
K = len(TOKENS)
FREQS = [300, 650, 1000, 1350, 1700, 2050, 2400, 2688, 3011, 3372, 3777, 4230, 4738, 5307, 5944, 6657, 7456]
# Mel bands (of the 128) that hold at least a tenth of the energy of a pure
# tone at FREQS[k], found with the feature recipe's filterbank.
BANDS = [[11, 12, 13, 14], [25, 26, 27, 28, 29], [40, 41, 42, 43], [53, 54, 55], [63, 64, 65], [71, 72],
         [77, 78, 79], [82, 83], [87, 88], [92, 93], [96, 97], [101, 102], [106, 107], [111], [115, 116],
         [120, 121], [125, 126]]
N_MELS = 128
STATE = [2, 1, 640]
D = 4 * K
F = TensorProto.FLOAT
I32 = TensorProto.INT32
I64 = TensorProto.INT64


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def i64(values):
    return np.array(values, dtype=np.int64)


def f32(values):
    return np.array(values, dtype=np.float32)


def pack_nbits(weights, block):
    """4-bit blocks of MatMulNBits for 0/1 weights [N, K]: zero point 8, scale 1."""
    n, k = weights.shape
    q = (weights.astype(np.int64) + 8).astype(np.uint8)
    blocks = k // block
    q = q.reshape(n, blocks, block)
    packed = (q[:, :, 0::2] | (q[:, :, 1::2] << 4)).astype(np.uint8)
    scales = np.ones(n * blocks, dtype=np.float32)
    return packed, scales


def write_vocab(path, tokens):
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for i, text in enumerate(tokens):
            out.write(f"{text} {i}\n")


def encoder_inputs():
    return [helper.make_tensor_value_info("audio_signal", F, [1, N_MELS, "T"]),
            helper.make_tensor_value_info("length", I64, [1])]


def lengths_nodes():
    # ceil(length / 8)
    return ([helper.make_node("Add", ["length", "seven"], ["length7"]),
             helper.make_node("Div", ["length7", "eight"], ["encoded_lengths"])],
            [const("seven", i64([7])), const("eight", i64([8]))])


def pool_nodes():
    """pooled [1, 128, ceil(T/8)]: means of groups of 8 frames, the last group
    padded with zeros. Unlike AveragePool this also takes T = 0."""
    return [
        helper.make_node("Shape", ["audio_signal"], ["signal_shape"]),
        helper.make_node("Gather", ["signal_shape", "pool_idx2"], ["frames_in"], axis=0),  # [1]
        helper.make_node("Neg", ["frames_in"], ["neg_frames"]),
        helper.make_node("Mod", ["neg_frames", "pool_eight"], ["pad_count"]),
        helper.make_node("Concat", ["pool_pads_head", "pad_count"], ["pool_pads"], axis=0),
        helper.make_node("Pad", ["audio_signal", "pool_pads"], ["signal_padded"]),
        helper.make_node("Add", ["frames_in", "pool_seven"], ["frames7"]),
        helper.make_node("Div", ["frames7", "pool_eight"], ["groups"]),
        helper.make_node("Concat", ["pool_shape_head", "groups", "pool_eight"], ["group_shape"], axis=0),
        helper.make_node("Reshape", ["signal_padded", "group_shape"], ["grouped"]),  # [1, 128, T', 8]
        helper.make_node("ReduceMean", ["grouped"], ["pooled"], axes=[3], keepdims=0),
    ]


def pool_inits():
    return [const("pool_idx2", i64([2])), const("pool_eight", i64([8])), const("pool_seven", i64([7])),
            const("pool_pads_head", i64([0, 0, 0, 0, 0])), const("pool_shape_head", i64([1, N_MELS]))]


def tone_encoder(path):
    weights = np.zeros((K, N_MELS), dtype=np.int64)
    for k, bands in enumerate(BANDS):
        weights[k, bands] = 1
    packed, scales = pack_nbits(weights, 32)
    inv_count = f32([1.0 / len(b) for b in BANDS])

    def shift_forward(src, steps, out):
        # out[:, j] = src[:, j + steps], zeros past the end.
        return [helper.make_node("Pad", [src, f"pad_end{steps}"], [f"{out}_padded"]),
                helper.make_node("Slice", [f"{out}_padded", f"start{steps}", "huge", "axis1"], [out])]

    nodes = pool_nodes() + [
        helper.make_node("Transpose", ["pooled"], ["frames"], perm=[0, 2, 1]),  # [1, T', 128]
        helper.make_node("MatMulNBits", ["frames", "det_weights", "det_scales"], ["det_sum"], domain="com.microsoft",
                         K=N_MELS, N=K, bits=4, block_size=32),
        helper.make_node("Mul", ["det_sum", "inv_count"], ["det"]),  # [1, T', K]
        # A hard threshold at 0: present is 1 above 0.001, 0 at or below 0.
        helper.make_node("Mul", ["det", "gain"], ["det_gain"]),
        helper.make_node("Clip", ["det_gain", "zero", "one"], ["present"]),
        helper.make_node("Pad", ["present", "pad_begin1"], ["present_padded"]),
        helper.make_node("Slice", ["present_padded", "start0", "minus1", "axis1"], ["present_before"]),
        helper.make_node("Sub", ["one", "present_before"], ["absent_before"]),
        helper.make_node("Mul", ["present", "absent_before"], ["onset"]),
        helper.make_node("ReduceSum", ["onset", "axis2"], ["onset_sum"], keepdims=1),
        helper.make_node("Clip", ["onset_sum", "zero", "one"], ["any_onset"]),
        helper.make_node("Sub", ["one", "any_onset"], ["no_onset"]),
        helper.make_node("Mul", ["present", "no_onset"], ["cont"]),
    ]
    for steps in (1, 2, 3):
        nodes += shift_forward("cont", steps, f"cont{steps}")
    nodes += [
        helper.make_node("Concat", ["onset", "cont1", "cont2", "cont3"], ["features_out"], axis=2),
        helper.make_node("Transpose", ["features_out"], ["outputs"], perm=[0, 2, 1]),
    ]
    length_nodes, length_inits = lengths_nodes()
    nodes += length_nodes
    inits = pool_inits() + [
        numpy_helper.from_array(packed, "det_weights"), const("det_scales", scales), const("inv_count", inv_count),
        const("gain", f32(1000.0)), const("zero", f32(0.0)), const("one", f32(1.0)),
        const("pad_begin1", i64([0, 1, 0, 0, 0, 0])), const("start0", i64([0])), const("minus1", i64([-1])),
        const("axis1", i64([1])), const("axis2", i64([2])), const("huge", i64([1 << 40])),
    ] + length_inits
    for steps in (1, 2, 3):
        inits += [const(f"pad_end{steps}", i64([0, 0, 0, 0, steps, 0])), const(f"start{steps}", i64([steps]))]
    graph = helper.make_graph(
        nodes, "tdt_tone_encoder", encoder_inputs(),
        [helper.make_tensor_value_info("outputs", F, [1, D, "Tp"]),
         helper.make_tensor_value_info("encoded_lengths", I64, [1])], inits)
    save(graph, path)


def joint_inputs(dim):
    return [helper.make_tensor_value_info("encoder_outputs", F, [1, dim, 1]),
            helper.make_tensor_value_info("targets", I32, [1, 1]),
            helper.make_tensor_value_info("target_length", I32, [1]),
            helper.make_tensor_value_info("input_states_1", F, STATE),
            helper.make_tensor_value_info("input_states_2", F, STATE)]


def tone_joint(path):
    token_map = np.zeros((K, V), dtype=np.float32)
    for k in range(K):
        token_map[k, k] = 10.0
    bias = np.zeros(V, dtype=np.float32)
    bias[V - 1] = 5.0
    blank_gain = np.zeros(V, dtype=np.float32)
    blank_gain[V - 1] = 2.0
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "rows_shape"], ["rows"]),  # [4, K]
        helper.make_node("Gather", ["rows", "row0"], ["onset"], axis=0),  # [K]
        helper.make_node("Slice", ["rows", "start1", "end4", "axis0"], ["conts"]),  # [3, K]
        helper.make_node("MatMul", ["conts", "onset"], ["a_raw"]),  # [3]
        helper.make_node("Clip", ["a_raw", "zero", "one"], ["a"]),
        helper.make_node("Gather", ["a", "idx0"], ["a1"], axis=0),
        helper.make_node("Gather", ["a", "idx1"], ["a2"], axis=0),
        helper.make_node("Gather", ["a", "idx2"], ["a3"], axis=0),
        helper.make_node("Mul", ["a1", "a2"], ["p2"]),
        helper.make_node("Mul", ["p2", "a3"], ["p3"]),
        helper.make_node("Add", ["one", "a1"], ["d1"]),
        helper.make_node("Add", ["d1", "p2"], ["d2"]),
        helper.make_node("Add", ["d2", "p3"], ["d"]),
        helper.make_node("Sub", ["dur_index", "d"], ["dur_diff"]),
        helper.make_node("Mul", ["dur_diff", "dur_diff"], ["dur_sq"]),
        helper.make_node("Neg", ["dur_sq"], ["dur_logits"]),
        helper.make_node("MatMul", ["onset", "token_map"], ["tok_part"]),  # [V]
        helper.make_node("ReduceSum", ["onset", "axis0"], ["onset_sum"], keepdims=1),
        helper.make_node("Mul", ["onset_sum", "blank_gain"], ["blank_part"]),
        helper.make_node("Add", ["tok_part", "blank_part"], ["tok_blank"]),
        helper.make_node("Add", ["tok_blank", "bias"], ["tok_logits"]),
        helper.make_node("Concat", ["tok_logits", "dur_logits"], ["flat"], axis=0),
        helper.make_node("Reshape", ["flat", "out_shape"], ["outputs"]),
        helper.make_node("Identity", ["input_states_1"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
    ]
    inits = [
        const("rows_shape", i64([4, K])), const("row0", i64(0)), const("start1", i64([1])), const("end4", i64([4])),
        const("axis0", i64([0])), const("zero", f32(0.0)), const("one", f32(1.0)),
        const("idx0", i64([0])), const("idx1", i64([1])), const("idx2", i64([2])),
        const("dur_index", f32([0, 1, 2, 3, 4])), const("token_map", token_map), const("bias", bias),
        const("blank_gain", blank_gain), const("out_shape", i64([1, 1, 1, V + 5])),
    ]
    graph = helper.make_graph(
        nodes, "tdt_tone_joint", joint_inputs(D),
        [helper.make_tensor_value_info("outputs", F, [1, 1, 1, V + 5]),
         helper.make_tensor_value_info("prednet_lengths", I32, [1]),
         helper.make_tensor_value_info("output_states_1", F, STATE),
         helper.make_tensor_value_info("output_states_2", F, STATE)], inits)
    save(graph, path)


def echo_joint(path, variant=None):
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "rows_shape"], ["rows"]),  # [4, L]
        helper.make_node("Split", ["rows"], ["r0", "r1", "r2", "r3"], axis=0),
        helper.make_node("Reshape", ["input_states_1", "flat_shape"], ["h_flat"]),
        helper.make_node("Reshape", ["input_states_2", "flat_shape"], ["c_flat"]),
        helper.make_node("Gather", ["h_flat", "idx0"], ["h"], axis=0),
        helper.make_node("Gather", ["c_flat", "idx0"], ["c"], axis=0),
        helper.make_node("Cast", ["targets"], ["last_2d"], to=F),
        helper.make_node("Reshape", ["last_2d", "flat_shape"], ["last"]),
        helper.make_node("Mul", ["r1", "h"], ["hr1"]),
        helper.make_node("Mul", ["r2", "last"], ["lr2"]),
        helper.make_node("Mul", ["r3", "c"], ["cr3"]),
        helper.make_node("Sum", ["r0", "hr1", "lr2", "cr3"], ["flat"]),
        helper.make_node("Reshape", ["flat", "out_shape"], ["logits"]),
        helper.make_node("Add", ["input_states_1", "one"], ["h_next"]),
        helper.make_node("Add", ["input_states_2", "two"], ["c_next"]),
    ]
    logits_type = F
    state_shape = STATE
    if variant == "int_logits":
        nodes.append(helper.make_node("Cast", ["logits"], ["outputs"], to=I64))
        logits_type = I64
    else:
        nodes.append(helper.make_node("Identity", ["logits"], ["outputs" if variant != "no_logits" else "scores"]))
    if variant == "flat_state":
        state_shape = [2, 640]
        nodes += [helper.make_node("Reshape", ["h_next", "state_2d"], ["output_states_1"]),
                  helper.make_node("Reshape", ["c_next", "state_2d"], ["output_states_2"])]
    elif variant == "big_state":
        state_shape = [2, 1, 640, 2]
        nodes += [helper.make_node("Concat", ["h_next_4d", "h_next_4d"], ["output_states_1"], axis=3),
                  helper.make_node("Concat", ["c_next_4d", "c_next_4d"], ["output_states_2"], axis=3),
                  helper.make_node("Unsqueeze", ["h_next", "axis3"], ["h_next_4d"]),
                  helper.make_node("Unsqueeze", ["c_next", "axis3"], ["c_next_4d"])]
    elif variant == "int_state":
        nodes += [helper.make_node("Cast", ["h_next"], ["output_states_1"], to=I64),
                  helper.make_node("Identity", ["c_next"], ["output_states_2"])]
    else:
        nodes += [helper.make_node("Identity", ["h_next"], ["output_states_1"]),
                  helper.make_node("Identity", ["c_next"], ["output_states_2" if variant != "no_state" else "other"])]
    inits = [
        const("rows_shape", i64([4, -1])), const("flat_shape", i64([-1])), const("idx0", i64([0])),
        const("out_shape", i64([1, 1, 1, -1])), const("one", f32(1.0)), const("two", f32(2.0)),
    ]
    if variant == "flat_state":
        inits.append(const("state_2d", i64([2, 640])))
    if variant == "big_state":
        inits.append(const("axis3", i64([3])))
    outputs = [helper.make_tensor_value_info("outputs" if variant != "no_logits" else "scores", logits_type,
                                             [1, 1, 1, "L"]),
               helper.make_tensor_value_info("output_states_1", I64 if variant == "int_state" else F, state_shape),
               helper.make_tensor_value_info("output_states_2" if variant != "no_state" else "other", F,
                                             state_shape)]
    # Nodes out of order are legal only when sorted; sort topologically.
    graph = helper.make_graph(topo_sort(nodes, inits), "tdt_echo_joint", joint_inputs("D"), outputs, inits)
    save(graph, path)


def topo_sort(nodes, inits):
    known = {i.name for i in inits} | {"encoder_outputs", "targets", "target_length", "input_states_1",
                                       "input_states_2"}
    ordered, pending = [], list(nodes)
    while pending:
        for node in pending:
            if all(name in known for name in node.input):
                ordered.append(node)
                known.update(node.output)
                pending.remove(node)
                break
        else:
            raise RuntimeError("cycle or missing input")
    return ordered


def variant_encoder(path, variant):
    # outputs: the features pooled over groups of 8 frames, D = 128.
    nodes = pool_nodes()
    length_nodes, length_inits = lengths_nodes()
    inits = pool_inits()
    outputs = []
    if variant == "2d":
        nodes.append(helper.make_node("Squeeze", ["pooled", "axis0"], ["outputs"]))
        inits.append(const("axis0", i64([0])))
        outputs.append(helper.make_tensor_value_info("outputs", F, [N_MELS, "Tp"]))
    else:
        nodes.append(helper.make_node("Identity", ["pooled"], ["outputs"]))
        outputs.append(helper.make_tensor_value_info("outputs", F, [1, N_MELS, "Tp"]))
    if variant == "empty_lengths":
        nodes.append(helper.make_node("Identity", ["no_length"], ["encoded_lengths"]))
        inits.append(const("no_length", np.zeros([0], dtype=np.int64)))
        outputs.append(helper.make_tensor_value_info("encoded_lengths", I64, [0]))
    elif variant != "no_lengths":
        nodes += length_nodes
        inits += length_inits
        outputs.append(helper.make_tensor_value_info("encoded_lengths", I64, [1]))
    graph = helper.make_graph(nodes, f"tdt_encoder_{variant}", encoder_inputs(), outputs, inits)
    save(graph, path)


def main(out):
    tdt = os.path.join(out, "tdt")
    os.makedirs(tdt, exist_ok=True)
    write_vocab(os.path.join(tdt, "vocab.txt"), TOKENS + [BLANK])
    tone_encoder(os.path.join(tdt, "encoder-model.onnx"))
    tone_joint(os.path.join(tdt, "decoder_joint-model.onnx"))

    echo = os.path.join(out, "tdt_echo")
    os.makedirs(echo, exist_ok=True)
    echo_joint(os.path.join(echo, "echo.onnx"))
    for variant in ("int_logits", "no_logits", "no_state", "flat_state", "big_state", "int_state"):
        echo_joint(os.path.join(echo, f"echo_{variant}.onnx"), variant)
    for variant in ("2d", "empty_lengths", "no_lengths"):
        variant_encoder(os.path.join(echo, f"enc_{variant}.onnx"), variant)


if __name__ == "__main__":
    main(sys.argv[1])
