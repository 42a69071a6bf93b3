#!/usr/bin/env python3
"""Small stand-ins for the recogniser's three models, with its exact input and output names.

The real models are far too large to keep in a test tree, so these reproduce only their interfaces, with
weights that make the decoding predictable from the waveform itself:

- nemo128.onnx drops the 4000 samples of leading silence the recogniser prepends and cuts the rest into
  encoder frames of FRAME_VALUES samples ([1, FRAME_VALUES, T]); a partial last frame is dropped.
- encoder-model.int8.onnx passes the frames through and reports their number (plus a configurable excess,
  to test lengths longer than the tensor).
- decoder_joint-model.int8.onnx reads each frame as a small program: value 0 is the frame's id and the rest
  is SLOTS slots of SLOT_VALUES values. Slot k (k being the tokens already emitted at this frame, taken
  from the decoder state, at most SLOTS - 1) holds VOCAB token scores and an echo weight that adds to the
  score of the token fed as "targets". Ten duration scores of 100 follow the token scores, so a decoder
  that looked past the vocabulary would pick them.

The decoder state keeps the count of tokens emitted at the current frame (state 1) and that frame's id
(state 2); as a blank keeps the old state, the count starts again at 0 on the next frame.

Usage: make_recognizer_models.py OUTPUT_FOLDER. Writes one folder per model set (see SETS below).
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = 8  # token ids 0..7; the tests' vocabulary puts <blk> at 7
SLOTS = 11
SLOT_VALUES = VOCAB + 1
FRAME_VALUES = 1 + SLOTS * SLOT_VALUES
LEADING_SILENCE = 4000
DURATION_SCORES = 10
STATE_ROWS = 2
STATE_WIDTH = 3
OPSET = 13


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def preprocessor(path, features_name="features"):
    nodes = [
        const("silence", np.array([LEADING_SILENCE], dtype=np.int64)),
        const("frame_values", np.array([FRAME_VALUES], dtype=np.int64)),
        const("one", np.array([1], dtype=np.int64)),
        const("axis1", np.array([1], dtype=np.int64)),
        helper.make_node("Sub", ["waveforms_lens", "silence"], ["usable"]),
        helper.make_node("Div", ["usable", "frame_values"], ["frames"]),
        helper.make_node("Mul", ["frames", "frame_values"], ["used"]),
        helper.make_node("Add", ["used", "silence"], ["end"]),
        helper.make_node("Slice", ["waveforms", "silence", "end", "axis1"], ["samples"]),
        helper.make_node("Concat", ["one", "frames", "frame_values"], ["frame_shape"], axis=0),
        helper.make_node("Reshape", ["samples", "frame_shape"], ["by_frame"]),
        helper.make_node("Transpose", ["by_frame"], [features_name], perm=[0, 2, 1]),
        helper.make_node("Identity", ["frames"], ["features_lens"]),
    ]
    graph = helper.make_graph(
        nodes,
        "nemo128",
        [
            helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, [1, "samples"]),
            helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, [1]),
        ],
        [
            helper.make_tensor_value_info(features_name, TensorProto.FLOAT, [1, FRAME_VALUES, "frames"]),
            helper.make_tensor_value_info("features_lens", TensorProto.INT64, [1]),
        ],
    )
    save(graph, path)


def encoder(path, length_excess=0):
    nodes = [
        const("excess", np.array([length_excess], dtype=np.int64)),
        helper.make_node("Identity", ["audio_signal"], ["outputs"]),
        helper.make_node("Add", ["length", "excess"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, FRAME_VALUES, "frames"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, [1]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, FRAME_VALUES, "frames"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1]),
        ],
    )
    save(graph, path)


def decoder_joint(path, state_1_shape=None, with_state_2=True, flat_state_1_out=False):
    state_shape = [STATE_ROWS, "batch", STATE_WIDTH]
    state_1_shape = state_1_shape or state_shape
    nodes = [
        const("frame_shape", np.array([FRAME_VALUES], dtype=np.int64)),
        const("flat", np.array([-1], dtype=np.int64)),
        const("zero_i", np.array([0], dtype=np.int64)),
        const("one_i", np.array([1], dtype=np.int64)),
        const("frame_end", np.array([FRAME_VALUES], dtype=np.int64)),
        const("vocab_i", np.array([VOCAB], dtype=np.int64)),
        const("slot_end", np.array([SLOT_VALUES], dtype=np.int64)),
        const("slots_shape", np.array([SLOTS, SLOT_VALUES], dtype=np.int64)),
        const("zero_f", np.array([0.0], dtype=np.float32)),
        const("one_f", np.array([1.0], dtype=np.float32)),
        const("last_slot", np.array([SLOTS - 1], dtype=np.float32)),
        const("one_hot_values", np.array([0.0, 1.0], dtype=np.float32)),
        const("durations", np.full((1, DURATION_SCORES), 100.0, dtype=np.float32)),
        const("logits_shape", np.array([1, 1, VOCAB + DURATION_SCORES], dtype=np.int64)),
        helper.make_node("Reshape", ["encoder_outputs", "frame_shape"], ["frame"]),
        helper.make_node("Slice", ["frame", "zero_i", "one_i"], ["frame_id"]),
        helper.make_node("Reshape", ["input_states_1", "flat"], ["state_1_flat"]),
        helper.make_node("Slice", ["state_1_flat", "zero_i", "one_i"], ["emitted"]),
    ]
    if with_state_2:
        nodes += [
            helper.make_node("Reshape", ["input_states_2", "flat"], ["state_2_flat"]),
            helper.make_node("Slice", ["state_2_flat", "zero_i", "one_i"], ["last_frame_id"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["zero_f"], ["last_frame_id"]))
    nodes += [
        helper.make_node("Equal", ["frame_id", "last_frame_id"], ["same_frame"]),
        helper.make_node("Where", ["same_frame", "emitted", "zero_f"], ["count"]),
        helper.make_node("Min", ["count", "last_slot"], ["slot_f"]),
        helper.make_node("Cast", ["slot_f"], ["slot"], to=TensorProto.INT64),
        helper.make_node("Slice", ["frame", "one_i", "frame_end"], ["slot_values"]),
        helper.make_node("Reshape", ["slot_values", "slots_shape"], ["slots"]),
        helper.make_node("Gather", ["slots", "slot"], ["row"], axis=0),
        helper.make_node("Slice", ["row", "zero_i", "vocab_i", "one_i"], ["scores"]),
        helper.make_node("Slice", ["row", "vocab_i", "slot_end", "one_i"], ["echo"]),
        helper.make_node("Reshape", ["targets", "flat"], ["target_flat"]),
        helper.make_node("Cast", ["target_flat"], ["target"], to=TensorProto.INT64),
        helper.make_node("OneHot", ["target", "vocab_i", "one_hot_values"], ["target_hot"], axis=-1),
        helper.make_node("Mul", ["echo", "target_hot"], ["echoed"]),
        helper.make_node("Add", ["scores", "echoed"], ["token_scores"]),
        helper.make_node("Concat", ["token_scores", "durations"], ["joint"], axis=1),
        helper.make_node("Reshape", ["joint", "logits_shape"], ["outputs"]),
        helper.make_node("Add", ["slot_f", "one_f"], ["next_count"]),
        helper.make_node("Mul", ["input_states_1", "zero_f"], ["state_1_zero"]),
        helper.make_node("Add", ["state_1_zero", "next_count"], ["state_1_next"]),
    ]
    if flat_state_1_out:
        nodes.append(helper.make_node("Reshape", ["state_1_next", "flat"], ["output_states_1"]))
    else:
        nodes.append(helper.make_node("Identity", ["state_1_next"], ["output_states_1"]))
    inputs = [
        helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, FRAME_VALUES, 1]),
        helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
        helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, state_1_shape),
    ]
    outputs = [
        helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, VOCAB + DURATION_SCORES]),
        helper.make_tensor_value_info(
            "output_states_1", TensorProto.FLOAT, ["values"] if flat_state_1_out else state_shape
        ),
    ]
    if with_state_2:
        nodes += [
            helper.make_node("Mul", ["input_states_2", "zero_f"], ["state_2_zero"]),
            helper.make_node("Add", ["state_2_zero", "frame_id"], ["output_states_2"]),
        ]
        inputs.append(helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, state_shape))
    else:
        nodes.append(helper.make_node("Identity", ["state_1_next"], ["output_states_2"]))
    outputs.append(helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state_shape))
    graph = helper.make_graph(nodes, "decoder_joint", inputs, outputs)
    save(graph, path)


# One folder per set: "standard" holds the three models under the int8 names the worker asks for; every
# other set holds only the model that differs from it.
SETS = {
    "standard": [
        ("nemo128.onnx", lambda p: preprocessor(p)),
        ("encoder-model.int8.onnx", lambda p: encoder(p)),
        ("decoder_joint-model.int8.onnx", lambda p: decoder_joint(p)),
    ],
    "long_lengths": [("encoder-model.int8.onnx", lambda p: encoder(p, length_excess=3))],
    "renamed_features": [("nemo128.onnx", lambda p: preprocessor(p, features_name="feats"))],
    "no_state_2": [("decoder_joint-model.int8.onnx", lambda p: decoder_joint(p, with_state_2=False))],
    "dynamic_state": [
        ("decoder_joint-model.int8.onnx", lambda p: decoder_joint(p, state_1_shape=["rows", 1, STATE_WIDTH]))
    ],
    "short_state": [("decoder_joint-model.int8.onnx", lambda p: decoder_joint(p, state_1_shape=[STATE_ROWS, 1]))],
    "flat_state_out": [("decoder_joint-model.int8.onnx", lambda p: decoder_joint(p, flat_state_1_out=True))],
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_recognizer_models.py OUTPUT_FOLDER")
    root = sys.argv[1]
    for name, models in SETS.items():
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        for file_name, build in models:
            build(os.path.join(folder, file_name))


if __name__ == "__main__":
    main()
