#!/usr/bin/python3
"""Independent numpy reference for the speech model architectures.

Usage: reference.py REPOSITORY DUMP.json...

REPOSITORY is a model repository (qwen3_tts/<component>/<version>/<variant>/
<Name>.mlmodelc). Each DUMP is a JSON file written by the runtime test: the
inputs it fed one model, step by step, and the outputs the runtime gave. This
script recomputes every step in float64 from the model files alone, keeps its
own caches, and compares. It prints the largest error per output and exits 1
when any output is outside tolerance.

Conventions (as the model files define them): matrices are "<name>.weight"
[rows, ...] (rows first, the rest flattened), int8 and int4 weights carry
"<name>.scales" [rows, cols / group]; int4 values are stored two a byte as
value + 8, byte j of a group holding value j in its low nibble and value
j + group / 2 in its high one; convolution weights are
[out, kernel, in]; caches are [1, layers*kv_heads*head_dim, 1, max_seq] with
element (channel, position) at channel*max_seq + position.
"""
import json
import math
import os
import sys

import numpy as np

VERSION = "12hz-0.6b-customvoice"
MODELS = {
    "TextProjector": ("text_projector", "W8A16"),
    "CodeEmbedder": ("code_embedder", "W16A16"),
    "MultiCodeEmbedder": ("multi_code_embedder", "W16A16"),
    "CodeDecoder": ("code_decoder", "W8A16-stateful"),
    "MultiCodeDecoder": ("multi_code_decoder", "W8A16"),
    "SpeechDecoder": ("speech_decoder", "W8A16"),
}
DTYPES = {"float16": np.float16, "float32": np.float32, "int8": np.int8}


class ModelFiles:
    def __init__(self, repository, name):
        component, variant = MODELS[name]
        folder = os.path.join(repository, "qwen3_tts", component, VERSION, variant, name + ".mlmodelc")
        with open(os.path.join(folder, "model.json")) as f:
            self.meta = json.load(f)
        self.config = self.meta["config"]
        raw = np.fromfile(os.path.join(folder, "weight.bin"), dtype=np.uint8)
        self.tensors = {}
        self.int4 = set()
        for t in self.meta["tensors"]:
            data = raw[t["offset"]:t["offset"] + t["bytes"]]
            if t["type"] == "int4":
                self.int4.add(t["name"])
                self.tensors[t["name"]] = data.reshape(t["shape"][0], -1)  # packed bytes, per row
                continue
            self.tensors[t["name"]] = data.view(DTYPES[t["type"]]).reshape(t["shape"])

    def vector(self, name):
        return self.tensors[name].astype(np.float64)

    def matrix(self, name):
        """[rows, cols] in float64, int8 weights scaled per group."""
        w = self.tensors[name + ".weight"]
        rows = w.shape[0]
        if name + ".weight" in self.int4:
            return self.int4_matrix(name)
        dense = w.reshape(rows, -1).astype(np.float64)
        if w.dtype == np.int8:
            scales = self.tensors[name + ".scales"].astype(np.float64)
            dense = dense * np.repeat(scales, dense.shape[1] // scales.shape[1], axis=1)
        return dense

    def int4_matrix(self, name):
        packed = self.tensors[name + ".weight"]
        scales = self.tensors[name + ".scales"].astype(np.float64)
        rows, groups = scales.shape
        half = packed.shape[1] // groups
        by_group = packed.reshape(rows, groups, half).astype(np.int64)
        values = np.concatenate([by_group & 15, by_group >> 4], axis=2) - 8
        return (values * scales[:, :, None]).reshape(rows, groups * 2 * half)

    def conv(self, name):
        """Weights [out, kernel, in] and bias."""
        w = self.tensors[name + ".weight"]
        return self.matrix(name).reshape(w.shape), self.vector(name + ".bias")


# ----- building blocks -------------------------------------------------------

def rms_norm(x, weight, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * weight


def silu(x):
    return x / (1.0 + np.exp(-x))


ERF = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1.0 + ERF(x / math.sqrt(2.0)))


def rotary(v, position, theta):
    """Rotate-half rotary embedding of the last axis."""
    dim = v.shape[-1]
    half = dim // 2
    angles = position * theta ** (-2.0 * np.arange(half) / dim)
    cos, sin = np.cos(angles), np.sin(angles)
    first, second = v[..., :half], v[..., half:]
    return np.concatenate([first * cos - second * sin, second * cos + first * sin], axis=-1)


def as_half(x):
    return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)


class Cache:
    """The key/value cache protocol of the decoders, kept by the caller."""

    def __init__(self, dim, length):
        self.keys = np.zeros((dim, length))
        self.values = np.zeros((dim, length))
        self.length = length
        self.position = 0

    def masks(self):
        update = np.zeros(self.length)
        padding = np.full(self.length, -10000.0)
        if self.position < self.length:
            update[self.position] = 1.0
        padding[:min(self.position, self.length - 1) + 1] = 0.0
        return update, padding

    def apply(self, key_column, value_column):
        self.keys[:, self.position] = key_column
        self.values[:, self.position] = value_column
        self.position += 1


class Transformer:
    def __init__(self, files, qk_norm, layer_scale):
        c = files.config
        self.layers, self.width = c["layers"], c["width"]
        self.heads, self.kv_heads, self.head_dim = c["heads"], c["kv_heads"], c["head_dim"]
        self.eps, self.theta, self.max_seq = c["eps"], c["rope_theta"], c["max_seq"]
        self.window = c.get("attention_window", 0)
        self.qk_norm, self.layer_scale = qk_norm, layer_scale
        self.weights = []
        for i in range(self.layers):
            p = "layers.%d." % i
            layer = {key: files.matrix(p + key) for key in
                     ("attn.q", "attn.k", "attn.v", "attn.o", "mlp.gate", "mlp.up", "mlp.down")}
            layer["input_norm"] = files.vector(p + "input_norm.weight")
            layer["post_norm"] = files.vector(p + "post_attention_norm.weight")
            if qk_norm:
                layer["q_norm"] = files.vector(p + "attn.q_norm.weight")
                layer["k_norm"] = files.vector(p + "attn.k_norm.weight")
            if layer_scale:
                layer["attn_scale"] = files.vector(p + "attn_layer_scale")
                layer["mlp_scale"] = files.vector(p + "mlp_layer_scale")
            self.weights.append(layer)

    def step(self, x, cache):
        """One token; returns x and this step's key and value columns (half)."""
        update, padding = cache.masks()
        position = cache.position
        if self.window:
            padding[:max(0, position - self.window + 1)] = -10000.0
        hd, group = self.head_dim, self.heads // self.kv_heads
        keys_out, values_out = [], []
        for i, w in enumerate(self.weights):
            xn = rms_norm(x, w["input_norm"], self.eps)
            q = (w["attn.q"] @ xn).reshape(self.heads, hd)
            k = (w["attn.k"] @ xn).reshape(self.kv_heads, hd)
            v = (w["attn.v"] @ xn).reshape(self.kv_heads, hd)
            if self.qk_norm:
                q = rms_norm(q, w["q_norm"], self.eps)
                k = rms_norm(k, w["k_norm"], self.eps)
            q = rotary(q, position, self.theta)
            k = as_half(rotary(k, position, self.theta))
            v = as_half(v)
            keys_out.append(k.reshape(-1))
            values_out.append(v.reshape(-1))
            base = i * self.kv_heads * hd
            cached_k = cache.keys[base:base + self.kv_heads * hd].reshape(self.kv_heads, hd, -1)
            cached_v = cache.values[base:base + self.kv_heads * hd].reshape(self.kv_heads, hd, -1)
            all_k = cached_k * (1 - update) + k[:, :, None] * update
            all_v = cached_v * (1 - update) + v[:, :, None] * update
            out = np.zeros((self.heads, hd))
            for h in range(self.heads):
                g = h // group
                scores = q[h] @ all_k[g] / math.sqrt(hd) + padding
                p = np.exp(scores - scores.max())
                p /= p.sum()
                out[h] = all_v[g] @ p
            attended = w["attn.o"] @ out.reshape(-1)
            if self.layer_scale:
                attended *= w["attn_scale"]
            x = x + attended
            xn = rms_norm(x, w["post_norm"], self.eps)
            mlp = w["mlp.down"] @ (silu(w["mlp.gate"] @ xn) * (w["mlp.up"] @ xn))
            if self.layer_scale:
                mlp *= w["mlp_scale"]
            x = x + mlp
        return x, np.concatenate(keys_out), np.concatenate(values_out)


# ----- the six models --------------------------------------------------------

def embed(files, token):
    c = files.config
    if files.meta["architecture"] == "text_projector":
        h = files.matrix("fc1") @ files.matrix("text_embedding")[token] + files.vector("fc1.bias")
        return files.matrix("fc2") @ silu(h) + files.vector("fc2.bias")
    return files.matrix("embedding")[token]


def shifted(x, steps):
    """x delayed by `steps` rows, zeros in front (causal padding)."""
    if steps == 0:
        return x
    out = np.zeros_like(x)
    if steps < len(x):
        out[steps:] = x[:-steps]
    return out


def causal_conv(x, weight, bias, dilation=1):
    kernel = weight.shape[1]
    taps = np.concatenate([shifted(x, (kernel - 1 - k) * dilation) for k in range(kernel)], axis=1)
    return taps @ weight.reshape(weight.shape[0], -1).T + bias


def transposed_conv(x, weight, bias, rate):
    taps = weight.shape[1] // rate
    y = np.zeros((len(x) * rate, weight.shape[0])) + bias
    for phase in range(rate):
        for a in range(taps):
            y[phase::rate] += shifted(x, a) @ weight[:, phase + a * rate, :].T
    return y


def snake(files, name, x):
    alpha = np.exp(files.vector(name + ".alpha"))
    beta = np.exp(files.vector(name + ".beta"))
    return x + np.sin(alpha * x) ** 2 / (beta + 1e-9)


class SpeechDecoder:
    def __init__(self, files):
        self.files = files
        self.c = files.config
        self.transformer = Transformer(files, qk_norm=False, layer_scale=True)
        width = files.tensors["pre_conv.weight"].shape[2]
        self.history = [np.zeros(width)] * (files.tensors["pre_conv.weight"].shape[1] - 1)

    def frame(self, codes, cache, context):
        f, c = self.files, self.c
        first = sum(f.matrix("codebooks.%d" % k)[codes[k]] for k in range(c["first_group"]))
        rest = sum(f.matrix("codebooks.%d" % k)[codes[k]] for k in range(c["first_group"], c["codebooks"]))
        wf, bf = f.conv("project_first")
        wr, br = f.conv("project_rest")
        z = wf[:, 0, :] @ first + bf + wr[:, 0, :] @ rest + br
        wp, bp = f.conv("pre_conv")
        taps = wp.shape[1]
        z = as_half(z) if c.get("pre_conv_history") else z
        history = self.history if c.get("pre_conv_history") else [np.zeros_like(z)] * (taps - 1)
        inputs = history + [z]
        x = sum(wp[:, k, :] @ inputs[k] for k in range(taps)) + bp
        self.history = (self.history + [z])[1:]
        position = cache.position
        x, key, value = self.transformer.step(x, cache)
        x = rms_norm(x, f.vector("norm.weight"), c["eps"])
        wo, bo = f.conv("output_projection")
        hidden = wo[:, 0, :] @ x + bo
        # The window's real frames (position + 1 of them at most): the newest
        # context - 1, then this one; every stage pads zeros before the first.
        window = np.concatenate([context[1:], hidden[None, :]])[-(position + 1):]
        audio = self.stack(window)[-self.samples():, 0]
        return np.clip(audio, -1, 1), key, value, hidden

    def samples(self):
        return int(np.prod(self.c["upsample_ratios"]) * np.prod(self.c["decoder_rates"]))

    def stack(self, x):
        f, c = self.files, self.c
        for u, rate in enumerate(c["upsample_ratios"]):
            p = "upsample.%d" % u
            w, b = f.conv(p + ".conv")
            x = transposed_conv(x, w, b, rate)
            dw = f.vector(p + ".convnext.dwconv.weight")  # [kernel, channels]
            y = np.zeros_like(x) + f.vector(p + ".convnext.dwconv.bias")
            for k in range(dw.shape[0]):
                y += shifted(x, dw.shape[0] - 1 - k) * dw[k]
            mean = y.mean(axis=1, keepdims=True)
            var = ((y - mean) ** 2).mean(axis=1, keepdims=True)
            y = (y - mean) / np.sqrt(var + 1e-6) * f.vector(p + ".convnext.norm.weight") + \
                f.vector(p + ".convnext.norm.bias")
            w1, b1 = f.conv(p + ".convnext.pw1")
            w2, b2 = f.conv(p + ".convnext.pw2")
            y = gelu(y @ w1[:, 0, :].T + b1) @ w2[:, 0, :].T + b2
            x = x + f.vector(p + ".convnext.gamma") * y
        w, b = f.conv("decoder.input_conv")
        x = causal_conv(x, w, b)
        for i, rate in enumerate(c["decoder_rates"]):
            p = "decoder.blocks.%d" % i
            x = snake(f, p + ".snake", x)
            w, b = f.conv(p + ".upsample")
            x = transposed_conv(x, w, b, rate)
            for j, dilation in enumerate(c["dilations"]):
                u = p + ".units.%d" % j
                w1, b1 = f.conv(u + ".conv1")
                w2, b2 = f.conv(u + ".conv2")
                y = causal_conv(snake(f, u + ".snake1", x), w1, b1, dilation)
                y = causal_conv(snake(f, u + ".snake2", y), w2, b2)
                x = x + y
        x = snake(f, "decoder.final_snake", x)
        w, b = f.conv("decoder.output_conv")
        return causal_conv(x, w, b)


# ----- checks ----------------------------------------------------------------

class Checker:
    def __init__(self):
        self.failed = False
        self.worst = {}  # output kind -> largest error seen

    def compare(self, label, got, want, tolerance, kind=None):
        got = np.asarray(got, dtype=np.float64)
        want = np.asarray(want, dtype=np.float64)
        if got.shape != want.shape:
            print("%s: shape %s, reference %s" % (label, got.shape, want.shape))
            self.failed = True
            return
        scale = max(float(np.sqrt(np.mean(want * want))), 1e-3)
        error = float(np.max(np.abs(got - want))) / scale if got.size else 0.0
        kind = kind or label.split(" ")[0] + " " + label.split(" ")[-1]
        self.worst[kind] = max(self.worst.get(kind, 0.0), error)
        if error > tolerance:
            self.failed = True
            print("%-48s max error %.2e of rms %.3g: MISMATCH" % (label, error, scale))


def check_embedders(repository, dump, checker):
    for name, entries in dump["embedders"].items():
        files = ModelFiles(repository, name)
        for entry in entries:
            checker.compare("%s input_embeds (id %d)" % (name, entry["id"]), entry["embedding"], embed(files, entry["id"]), 5e-3, kind=name + " input_embeds")


def check_decoder(repository, dump, checker, name, outputs):
    files = ModelFiles(repository, name)
    c = files.config
    transformer = Transformer(files, qk_norm=True, layer_scale=False)
    cache = Cache(c["layers"] * c["kv_heads"] * c["head_dim"], c["max_seq"])
    norm = files.vector("norm.weight")
    head = files.matrix("codec_head" if name == "CodeDecoder" else "heads")
    for step, (inputs, got) in enumerate(zip(dump["inputs"], dump["outputs"])):
        x, key, value = transformer.step(np.asarray(inputs, dtype=np.float64), cache)
        x = rms_norm(x, norm, c["eps"])
        logits = head @ x
        label = "%s step %d " % (name, step)
        if name == "CodeDecoder":
            checker.compare(label + "logits", got["logits"], logits, 2e-2)
            checker.compare(label + "hidden_states", got["hidden_states"], x, 2e-2)
        else:
            checker.compare(label + "all_logits", got["all_logits"], logits, 2e-2)
        checker.compare(label + "key_cache_updates", got["key_cache_updates"], key, 2e-2)
        checker.compare(label + "value_cache_updates", got["value_cache_updates"], value, 2e-2)
        cache.apply(key, value)


def check_speech_decoder(repository, dump, checker):
    files = ModelFiles(repository, "SpeechDecoder")
    c = files.config
    decoder = SpeechDecoder(files)
    cache = Cache(c["layers"] * c["kv_heads"] * c["head_dim"], c["max_seq"])
    context = np.zeros((c["context"], c["hidden"]))
    for step, (codes, got) in enumerate(zip(dump["codes"], dump["outputs"])):
        audio, key, value, hidden = decoder.frame(codes, cache, context)
        label = "SpeechDecoder frame %d " % step
        checker.compare(label + "audio", got["audio"], audio, 3e-2)
        checker.compare(label + "hidden_context_update", got["hidden_context_update"], hidden, 2e-2)
        checker.compare(label + "key_cache_updates", got["key_cache_updates"], key, 2e-2)
        cache.apply(key, value)
        context = np.concatenate([context[1:], as_half(hidden)[None, :]])


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    repository = argv[1]
    checker = Checker()
    for path in argv[2:]:
        with open(path) as f:
            dump = json.load(f)
        print("== %s (kernels: %s)" % (os.path.basename(path), dump.get("kernels", "?")))
        kind = dump["kind"]
        if kind == "embedders":
            check_embedders(repository, dump, checker)
        elif kind in ("CodeDecoder", "MultiCodeDecoder"):
            check_decoder(repository, dump, checker, kind, dump["outputs"])
        elif kind == "SpeechDecoder":
            check_speech_decoder(repository, dump, checker)
        else:
            print("unknown dump kind %s" % kind)
            return 2
    for kind in sorted(checker.worst):
        print("%-44s largest error %.2e (relative to rms)" % (kind, checker.worst[kind]))
    print("FAILED" if checker.failed else "all outputs agree")
    return 1 if checker.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
