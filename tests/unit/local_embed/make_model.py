#!/usr/bin/env python3
"""Writes small ONNX models for the local embedding tests, and computes what they should give.

  make_model.py table OUT.onnx [--f16] [--rank2] [--inputs N]
      An embedding-table model: output [B,S,D] = table[input_ids] * attention_mask. --f16 gives a
      float16 output, --rank2 a mean over the sequence ([B,D]), --inputs 2 or 1 declares only
      input_ids (and attention_mask).
  make_model.py expect < {"ids": [[...]], "mask": [[...]]}
      Prints the masked mean of the table rows, L2-normalised, one vector per row (float32), as
      JSON. --f16 rounds the table to float16 first.
  make_model.py bert OUT.onnx
      A model of all-MiniLM-L6-v2's shape (6 layers, hidden 384, 12 heads, FFN 1536, vocabulary
      30,522) with random weights, for the benchmark.
  make_model.py vocab OUT.json TEXT_FILE...
      A BERT-style tokenizer.json whose WordPiece vocabulary (at most 30,522 entries) is made of the words and
      word pieces of the given files (the real one cannot be had here), for the benchmark.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB, DIM = 128, 8


def table():
    rng = np.random.default_rng(1234)
    return rng.standard_normal((VOCAB, DIM)).astype(np.float32)


def save(graph, out):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="qor-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


def int_input(name):
    return helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "seq"])


def table_model(out, f16, rank2, inputs):
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
    ]
    if inputs >= 2:
        nodes += [
            helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
            helper.make_node("Unsqueeze", ["maskf", "axis2"], ["mask3"]),
            helper.make_node("Mul", ["rows", "mask3"], ["hidden"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["rows"], ["hidden"]))
    last = "hidden"
    if rank2:
        nodes.append(helper.make_node("ReduceMean", ["hidden"], ["pooled"], axes=[1], keepdims=0))
        last = "pooled"
    if f16:
        nodes.append(helper.make_node("Cast", [last], ["out"], to=TensorProto.FLOAT16))
    else:
        nodes.append(helper.make_node("Identity", [last], ["out"]))
    declared = [int_input("input_ids"), int_input("attention_mask"), int_input("token_type_ids")][:inputs]
    shape = ["batch", DIM] if rank2 else ["batch", "seq", DIM]
    output = helper.make_tensor_value_info("out", TensorProto.FLOAT16 if f16 else TensorProto.FLOAT, shape)
    inits = [numpy_helper.from_array(table(), "table"), numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2")]
    save(helper.make_graph(nodes, "table", declared, [output], inits), out)


def expect(f16):
    data = json.load(sys.stdin)
    t = table()
    if f16:
        t = t.astype(np.float16).astype(np.float32)
    out = []
    for ids, mask in zip(data["ids"], data["mask"]):
        ids = np.array(ids, dtype=np.int64)
        mask = np.array(mask, dtype=np.float32)
        rows = t[ids] * mask[:, None]
        s = rows[mask == 1].sum(axis=0, dtype=np.float32) / np.float32(max(1, int((mask == 1).sum())))
        s = s / (np.float32(np.sqrt(np.sum(s * s, dtype=np.float32))) + np.float32(1e-12))
        out.append([float(x) for x in s.astype(np.float32)])
    json.dump(out, sys.stdout)


def bert_model(out):
    vocab, hidden, heads, ffn, layers, max_pos = 30522, 384, 12, 1536, 6, 512
    rng = np.random.default_rng(7)
    inits, nodes = [], []

    def weight(name, shape, scale=0.02):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    def ones(name, n):
        inits.append(numpy_helper.from_array(np.ones(n, dtype=np.float32), name))
        return name

    def node(op, ins, out, **kw):
        nodes.append(helper.make_node(op, ins, [out], **kw))
        return out

    def layer_norm(x, name):
        return node("LayerNormalization", [x, ones(name + ".g", hidden), weight(name + ".b", [hidden])], name,
                    axis=-1, epsilon=1e-12)

    def dense(x, name, n_in, n_out):
        m = node("MatMul", [x, weight(name + ".w", [n_in, n_out])], name + ".mm")
        return node("Add", [m, weight(name + ".bias", [n_out])], name)

    const("zero_i", 0, np.int64)
    const("one_i", [1], np.int64)
    const("axes0", [0], np.int64)
    const("axes12", [1, 2], np.int64)
    node("Shape", ["input_ids"], "ids_shape")
    node("Gather", ["ids_shape", "one_i"], "seq_len")
    node("Slice", [weight("pos_table", [max_pos, hidden]), const("start0", [0], np.int64), "seq_len", "axes0"],
         "pos_rows")
    we = node("Gather", [weight("word_table", [vocab, hidden]), "input_ids"], "word_emb")
    te = node("Gather", [weight("type_table", [2, hidden]), "token_type_ids"], "type_emb")
    e = node("Add", [we, te], "emb1")
    e = node("Add", [e, "pos_rows"], "emb2")
    x = layer_norm(e, "emb.ln")
    maskf = node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    m4 = node("Unsqueeze", [maskf, "axes12"], "mask4")
    inv = node("Sub", [const("one_f", 1.0), m4], "mask_inv")
    bias = node("Mul", [inv, const("neg", -10000.0)], "mask_bias")
    head_dim = hidden // heads
    split_shape = const("split_shape", [0, 0, heads, head_dim], np.int64)
    merge_shape = const("merge_shape", [0, 0, hidden], np.int64)
    scale = const("scale", 1.0 / np.sqrt(head_dim))
    for i in range(layers):
        p = f"l{i}"

        def heads_of(name):
            d = dense(x, f"{p}.{name}", hidden, hidden)
            r = node("Reshape", [d, split_shape], f"{p}.{name}.r")
            return node("Transpose", [r], f"{p}.{name}.t", perm=[0, 2, 1, 3])

        q, k, v = heads_of("q"), heads_of("k"), heads_of("v")
        kt = node("Transpose", [k], f"{p}.kt", perm=[0, 1, 3, 2])
        s = node("MatMul", [q, kt], f"{p}.scores")
        s = node("Mul", [s, scale], f"{p}.scaled")
        s = node("Add", [s, bias], f"{p}.masked")
        a = node("Softmax", [s], f"{p}.probs", axis=-1)
        c = node("MatMul", [a, v], f"{p}.ctx")
        c = node("Transpose", [c], f"{p}.ctx.t", perm=[0, 2, 1, 3])
        c = node("Reshape", [c, merge_shape], f"{p}.ctx.r")
        o = dense(c, f"{p}.attn_out", hidden, hidden)
        x = layer_norm(node("Add", [o, x], f"{p}.res1"), f"{p}.ln1")
        h = dense(x, f"{p}.ffn_in", hidden, ffn)
        # GELU through erf, as BERT exports it.
        g = node("Div", [h, const(f"{p}.sqrt2", np.sqrt(2.0))], f"{p}.g1")
        g = node("Erf", [g], f"{p}.g2")
        g = node("Add", [g, const(f"{p}.one", 1.0)], f"{p}.g3")
        g = node("Mul", [h, g], f"{p}.g4")
        g = node("Mul", [g, const(f"{p}.half", 0.5)], f"{p}.gelu")
        f = dense(g, f"{p}.ffn_out", ffn, hidden)
        x = layer_norm(node("Add", [f, x], f"{p}.res2"), f"{p}.ln2")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    inputs = [int_input("input_ids"), int_input("attention_mask"), int_input("token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", hidden])
    save(helper.make_graph(nodes, "bert", inputs, [output], inits), out)


def vocab_tokenizer(out, files):
    import collections
    import re

    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    words = collections.Counter()
    for f in files:
        with open(f, encoding="utf-8", errors="replace") as fh:
            words.update(w.lower() for w in re.findall(r"[A-Za-z]+|[0-9]+|[^\sA-Za-z0-9]", fh.read()))
    vocab = list(specials)
    chars = sorted({c for w in words for c in w})
    vocab += chars + ["##" + c for c in chars]
    for w, _ in words.most_common():
        if len(vocab) >= 30522:
            break
        vocab.append(w)
        if len(w) > 3 and len(vocab) < 30522:
            vocab.append("##" + w[len(w) // 2:])
    seen, ordered = set(), []
    for v in vocab:
        if v not in seen:
            seen.add(v)
            ordered.append(v)
    ids = {v: i for i, v in enumerate(ordered[:30522])}

    def special(i, c):
        return {"id": i, "content": c, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True}

    tok = {
        "version": "1.0", "truncation": None,
        "padding": {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
                    "pad_type_id": 0, "pad_token": "[PAD]"},
        "added_tokens": [special(i, c) for i, c in enumerate(specials)],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [],
                           "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                                              "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }
    with open(out, "w", encoding="utf-8") as fh:
        json.dump(tok, fh, ensure_ascii=False)


def main():
    args = sys.argv[1:]
    mode = args[0]
    f16 = "--f16" in args
    if mode == "table":
        inputs = int(args[args.index("--inputs") + 1]) if "--inputs" in args else 3
        table_model(args[1], f16, "--rank2" in args, inputs)
    elif mode == "expect":
        expect(f16)
    elif mode == "vocab":
        vocab_tokenizer(args[1], args[2:])
    elif mode == "bert":
        bert_model(args[1])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
