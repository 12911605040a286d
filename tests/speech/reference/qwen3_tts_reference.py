"""PyTorch reference of the Qwen3 TTS 12 Hz "customvoice" models.

Written from the structure the official model documents (package qwen_tts:
models/modeling_qwen3_tts.py, tokenizer_12hz/modeling_qwen3_tts_tokenizer_v2.py
and their configuration classes), with the official checkpoint's parameter
names, so that an official state dict loads into these modules strictly:

  Qwen3TTS        talker.model.{codec_embedding, text_embedding, layers, norm},
                  talker.text_projection, talker.codec_head,
                  talker.code_predictor.{model.*, lm_head.k, small_to_mtp_projection}
  SpeechTokenizer decoder.{quantizer, pre_conv, pre_transformer, upsample, decoder}

Batch size is always 1 and sequences are [time, width]. Run it in float64
(`.double()`) to compare other implementations against it.

Besides the official whole-sequence computations it holds:
  - CachedStack: a transformer stack run one position at a time over its own
    key/value cache, as a streaming runtime runs it;
  - StreamingSpeechDecoder: the codec decoder one frame at a time with the
    history a streaming runtime must keep (the pre-convolution's two previous
    inputs, the attention window, the recent hidden frames), whose samples
    equal those of the whole-sequence decoder; switches turn each of those
    back to the simpler form that ignores it, to measure what it is worth;
  - the prompt of the streaming generation mode and a greedy generation loop.
"""
import math

import torch
import torch.nn.functional as F
from torch import nn

# ----- shared pieces -----------------------------------------------------------


class RMSNorm(nn.Module):
    def __init__(self, width, eps):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(width))
        self.eps = eps

    def forward(self, x):
        return self.weight * (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps))


def rotary(positions, head_dim, theta, dtype):
    """cos and sin [len(positions), head_dim] of the rotate-half rotary embedding."""
    inverse = theta ** (-torch.arange(0, head_dim, 2, dtype=torch.float64) / head_dim)
    angles = positions.to(torch.float64)[:, None] * inverse[None, :]
    angles = torch.cat([angles, angles], dim=-1)
    return angles.cos().to(dtype), angles.sin().to(dtype)


def rotate(x, cos, sin):
    """x [heads, time, head_dim]."""
    half = x.shape[-1] // 2
    turned = torch.cat([-x[..., half:], x[..., :half]], dim=-1)
    return x * cos + turned * sin


class Attention(nn.Module):
    def __init__(self, width, heads, kv_heads, head_dim, eps, qk_norm, bias=False):
        super().__init__()
        self.heads, self.kv_heads, self.head_dim = heads, kv_heads, head_dim
        self.q_proj = nn.Linear(width, heads * head_dim, bias=bias)
        self.k_proj = nn.Linear(width, kv_heads * head_dim, bias=bias)
        self.v_proj = nn.Linear(width, kv_heads * head_dim, bias=bias)
        self.o_proj = nn.Linear(heads * head_dim, width, bias=bias)
        self.qk_norm = qk_norm
        if qk_norm:
            self.q_norm = RMSNorm(head_dim, eps)
            self.k_norm = RMSNorm(head_dim, eps)

    def forward(self, x, cos, sin, positions, past, window):
        """x [time, width] at `positions`; past = (keys, values, key positions)
        of earlier positions or None. Returns the output and this call's
        (keys, values), rotated keys as a cache holds them: [kv_heads, time, head_dim]."""
        t = x.shape[0]
        q = self.q_proj(x).view(t, self.heads, self.head_dim)
        k = self.k_proj(x).view(t, self.kv_heads, self.head_dim)
        v = self.v_proj(x).view(t, self.kv_heads, self.head_dim).transpose(0, 1)
        if self.qk_norm:
            q, k = self.q_norm(q), self.k_norm(k)
        q = rotate(q.transpose(0, 1), cos, sin)
        k = rotate(k.transpose(0, 1), cos, sin)
        keys, values, key_positions = k, v, positions
        if past is not None:
            keys = torch.cat([past[0], k], dim=1)
            values = torch.cat([past[1], v], dim=1)
            key_positions = torch.cat([past[2], positions])
        group = self.heads // self.kv_heads
        keys = keys.repeat_interleave(group, dim=0)
        values = values.repeat_interleave(group, dim=0)
        scores = q @ keys.transpose(1, 2) / math.sqrt(self.head_dim)
        allowed = key_positions[None, :] <= positions[:, None]
        if window is not None:
            allowed &= key_positions[None, :] > positions[:, None] - window
        scores = scores.masked_fill(~allowed, float("-inf"))
        out = torch.softmax(scores, dim=-1) @ values
        return self.o_proj(out.transpose(0, 1).reshape(t, -1)), (k, v)


class MLP(nn.Module):
    def __init__(self, width, ffn):
        super().__init__()
        self.gate_proj = nn.Linear(width, ffn, bias=False)
        self.up_proj = nn.Linear(width, ffn, bias=False)
        self.down_proj = nn.Linear(ffn, width, bias=False)

    def forward(self, x):
        return self.down_proj(F.silu(self.gate_proj(x)) * self.up_proj(x))


class LayerScale(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.scale = nn.Parameter(torch.ones(width))

    def forward(self, x):
        return self.scale * x


class DecoderLayer(nn.Module):
    """Pre-norm layer; the codec decoder's layers add layer scales and have no q/k norms."""

    def __init__(self, shape, layer_scale=False):
        super().__init__()
        self.input_layernorm = RMSNorm(shape.width, shape.eps)
        self.self_attn = Attention(shape.width, shape.heads, shape.kv_heads, shape.head_dim, shape.eps,
                                   qk_norm=not layer_scale, bias=shape.bias)
        self.post_attention_layernorm = RMSNorm(shape.width, shape.eps)
        self.mlp = MLP(shape.width, shape.ffn)
        self.layer_scale = layer_scale
        if layer_scale:
            self.self_attn_layer_scale = LayerScale(shape.width)
            self.mlp_layer_scale = LayerScale(shape.width)

    def forward(self, x, cos, sin, positions, past, window):
        attended, kv = self.self_attn(self.input_layernorm(x), cos, sin, positions, past, window)
        if self.layer_scale:
            attended = self.self_attn_layer_scale(attended)
        x = x + attended
        mlp = self.mlp(self.post_attention_layernorm(x))
        if self.layer_scale:
            mlp = self.mlp_layer_scale(mlp)
        return x + mlp, kv


class StackShape:
    """The sizes of one transformer stack, read from its configuration."""

    def __init__(self, config, head_dim_default=None):
        self.width = config["hidden_size"]
        self.ffn = config["intermediate_size"]
        self.layers = config["num_hidden_layers"]
        self.heads = config["num_attention_heads"]
        self.kv_heads = config.get("num_key_value_heads") or self.heads
        self.head_dim = config.get("head_dim") or head_dim_default or self.width // self.heads
        self.eps = config["rms_norm_eps"]
        self.theta = float(config["rope_theta"])
        self.bias = bool(config.get("attention_bias", False))
        if config.get("hidden_act", "silu") != "silu":
            raise ValueError("hidden_act %r: only silu is known" % config.get("hidden_act"))
        scaling = config.get("rope_scaling") or {}
        kind = scaling.get("rope_type", scaling.get("type", "default"))
        if kind != "default":
            raise ValueError("rope_scaling type %r: only the default rotary embedding is known" % kind)


def layer_windows(config, layers):
    """The attention window of each layer (None: every earlier position)."""
    if not config.get("use_sliding_window", False):
        return [None] * layers
    first = config.get("max_window_layers", 0)
    return [config["sliding_window"] if i >= first else None for i in range(layers)]


def run_stack(layers, shape, windows, x, positions, pasts=None):
    """x [time, width] through the layers; returns x and each layer's new (k, v)."""
    cos, sin = rotary(positions, shape.head_dim, shape.theta, x.dtype)
    columns = []
    for i, layer in enumerate(layers):
        x, kv = layer(x, cos, sin, positions, pasts[i] if pasts else None, windows[i])
        columns.append(kv)
    return x, columns


def extended(pasts, columns, positions):
    """Each layer's cache (keys, values, key positions) with this call's columns added."""
    if pasts is None:
        return [(k, v, positions) for k, v in columns]
    return [(torch.cat([p[0], k], 1), torch.cat([p[1], v], 1), torch.cat([p[2], positions]))
            for p, (k, v) in zip(pasts, columns)]


class CachedStack:
    """A stack stepped one position at a time over a growing cache."""

    def __init__(self, layers, shape, windows):
        self.layers, self.shape, self.windows = layers, shape, windows
        self.pasts = None
        self.position = 0

    def step(self, x):
        """x [width] at the next position; returns x and this position's
        per-layer (key [kv_heads, head_dim], value [kv_heads, head_dim])."""
        positions = torch.tensor([self.position])
        y, columns = run_stack(self.layers, self.shape, self.windows, x[None, :], positions, self.pasts)
        self.pasts = extended(self.pasts, columns, positions)
        self.position += 1
        return y[0], [(k[:, 0], v[:, 0]) for k, v in columns]


# ----- the talker (code decoder, embedders, text projector, code predictor) ----


class TalkerModel(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.shape = StackShape(config)
        self.windows = layer_windows(config, self.shape.layers)
        self.codec_embedding = nn.Embedding(config["vocab_size"], config["hidden_size"])
        self.text_embedding = nn.Embedding(config["text_vocab_size"], config["text_hidden_size"])
        self.layers = nn.ModuleList(DecoderLayer(self.shape) for _ in range(self.shape.layers))
        self.norm = RMSNorm(config["hidden_size"], config["rms_norm_eps"])


class ResizeMLP(nn.Module):
    def __init__(self, width, hidden, out):
        super().__init__()
        self.linear_fc1 = nn.Linear(width, hidden, bias=True)
        self.linear_fc2 = nn.Linear(hidden, out, bias=True)

    def forward(self, x):
        return self.linear_fc2(F.silu(self.linear_fc1(x)))


class CodePredictorModel(nn.Module):
    def __init__(self, config, embedding_width):
        super().__init__()
        self.shape = StackShape(config)
        self.windows = layer_windows(config, self.shape.layers)
        self.layers = nn.ModuleList(DecoderLayer(self.shape) for _ in range(self.shape.layers))
        self.norm = RMSNorm(config["hidden_size"], config["rms_norm_eps"])
        self.codec_embedding = nn.ModuleList(
            nn.Embedding(config["vocab_size"], embedding_width) for _ in range(config["num_code_groups"] - 1))


class CodePredictor(nn.Module):
    def __init__(self, config, talker_width):
        super().__init__()
        self.model = CodePredictorModel(config, talker_width)
        self.lm_head = nn.ModuleList(
            nn.Linear(config["hidden_size"], config["vocab_size"], bias=False)
            for _ in range(config["num_code_groups"] - 1))
        if config["hidden_size"] != talker_width:
            self.small_to_mtp_projection = nn.Linear(talker_width, config["hidden_size"], bias=True)
        else:
            self.small_to_mtp_projection = nn.Identity()


class Talker(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.config = config
        self.model = TalkerModel(config)
        self.text_projection = ResizeMLP(config["text_hidden_size"], config["text_hidden_size"], config["hidden_size"])
        self.codec_head = nn.Linear(config["hidden_size"], config["vocab_size"], bias=False)
        self.code_predictor = CodePredictor(config["code_predictor_config"], config["hidden_size"])

    # One-token components, as the runtime's embedder models compute them.
    def project_text(self, ids):
        return self.text_projection(self.model.text_embedding(torch.as_tensor(ids)))

    def embed_codec(self, ids):
        return self.model.codec_embedding(torch.as_tensor(ids))

    def embed_further_code(self, group, codes):
        """Codes of codebook group + 1 (group 0..14)."""
        return self.code_predictor.model.codec_embedding[group](torch.as_tensor(codes))

    def decode(self, embeds):
        """The code decoder over a whole sequence: final-normed hidden states and logits."""
        x, _ = run_stack(self.model.layers, self.model.shape, self.model.windows, embeds,
                         torch.arange(embeds.shape[0]))
        hidden = self.model.norm(x)
        return hidden, self.codec_head(hidden)

    def code_decoder_stepper(self):
        return CachedStack(self.model.layers, self.model.shape, self.model.windows)

    def code_predictor_stepper(self):
        m = self.code_predictor.model
        return CachedStack(m.layers, m.shape, m.windows)

    def code_predictor_logits(self, hidden, steps):
        """Logits of head i at step i over the whole sequence [hidden, code0 embed, e1, ...]:
        row i of the result is head i's logits after input i + 1."""
        m = self.code_predictor.model
        x = self.code_predictor.small_to_mtp_projection(hidden)
        x, _ = run_stack(m.layers, m.shape, m.windows, x, torch.arange(x.shape[0]))
        x = m.norm(x)
        return torch.stack([self.code_predictor.lm_head[i](x[i + 1]) for i in range(steps)])


class Qwen3TTS(nn.Module):
    """The main checkpoint (model.safetensors): the talker only, for the customvoice models."""

    def __init__(self, config):
        super().__init__()
        if config.get("tts_model_type") not in (None, "custom_voice"):
            raise ValueError("tts_model_type %r: only custom_voice checkpoints are modelled"
                             % config.get("tts_model_type"))
        self.config = config
        self.talker = Talker(config["talker_config"])


# ----- prompt and greedy generation (the streaming mode of generation) ---------


def language_id(config, speaker, language):
    """The codec language id for a speaker and a language name (lower case);
    None for "auto". Dialect speakers take their dialect's id for Chinese and auto."""
    talker = config["talker_config"]
    chosen = None if language == "auto" else talker["codec_language_id"][language]
    dialect = (talker.get("spk_is_dialect") or {}).get(speaker, False)
    if language in ("chinese", "auto") and dialect:
        chosen = talker["codec_language_id"][dialect]
    return chosen


def build_prompt(model, role_ids, text_ids, speaker, language, instruct_ids=None, end_of_text=True):
    """The prefill embeddings, the embeddings fed with the following frames (one
    per frame, then `pad`), and `pad`. role_ids: "<|im_start|>assistant\\n";
    text_ids: the text alone. end_of_text False leaves out the end-of-text
    embedding after the text (the simpler form, to measure what it changes)."""
    config, talker = model.config, model.talker
    tc = config["talker_config"]
    text = lambda ids: talker.project_text(torch.tensor(ids, dtype=torch.long))
    codec = lambda ids: talker.embed_codec(torch.tensor(ids, dtype=torch.long))
    bos, eos, pad = text([config["tts_bos_token_id"], config["tts_eos_token_id"], config["tts_pad_token_id"]])
    lang = language_id(config, speaker, language)
    if lang is None:
        prefix = [tc["codec_nothink_id"], tc["codec_think_bos_id"], tc["codec_think_eos_id"]]
    else:
        prefix = [tc["codec_think_id"], tc["codec_think_bos_id"], lang, tc["codec_think_eos_id"]]
    prefix += [tc["spk_id"][speaker], tc["codec_pad_id"], tc["codec_bos_id"]]
    codec_side = codec(prefix)
    text_side = torch.cat([pad.expand(len(prefix) - 2, -1), bos[None, :], text(text_ids[:1])])
    parts = [text(instruct_ids)] if instruct_ids else []
    parts += [text(role_ids), text_side + codec_side]
    trailing = text(text_ids[1:]) if len(text_ids) > 1 else pad.new_zeros(0, pad.shape[0])
    if end_of_text:
        trailing = torch.cat([trailing, eos[None, :]])
    return torch.cat(parts), trailing, pad


def adjust_first_codebook(logits, config, generated, penalty, min_new_tokens):
    tc = config["talker_config"]
    logits = logits.clone()
    eos = tc["codec_eos_token_id"]
    vocab = tc["vocab_size"]
    for i in range(vocab - 1024, vocab):
        if i != eos:
            logits[i] = float("-inf")
    if penalty != 1.0 and generated:
        for i in set(generated):
            logits[i] = logits[i] / penalty if logits[i] > 0 else logits[i] * penalty
    if len(generated) < min_new_tokens:
        logits[eos] = float("-inf")
    return logits


def generate_greedy(model, prompt, trailing, pad, max_frames, penalty=1.05, min_new_tokens=2):
    """Greedy generation, one frame of codes per step; stops on the end-of-speech code."""
    talker = model.talker
    groups = talker.config["num_code_groups"]
    eos = talker.config["codec_eos_token_id"]
    stepper = talker.code_decoder_stepper()
    for row in prompt:
        x, _ = stepper.step(row)
    frames, generated = [], []
    while len(frames) < max_frames:
        hidden = talker.model.norm(x)
        code0 = int(torch.argmax(adjust_first_codebook(talker.codec_head(hidden), model.config, generated,
                                                       penalty, min_new_tokens)))
        generated.append(code0)
        if code0 == eos:
            break
        inputs = [hidden, talker.embed_codec(code0)]
        codes = [code0]
        for group in range(groups - 1):
            logits = talker.code_predictor_logits(torch.stack(inputs), group + 1)[group]
            codes.append(int(torch.argmax(logits)))
            inputs.append(talker.embed_further_code(group, codes[-1]))
        frames.append(codes)
        step = len(frames) - 1
        feed = sum(inputs[1:]) + (trailing[step] if step < trailing.shape[0] else pad)
        x, _ = stepper.step(feed)
    return frames


# ----- the speech tokenizer's decoder (codes to audio) --------------------------


class CausalConv(nn.Module):
    """Conv1d padded on the left with (kernel - 1) x dilation zeros."""

    def __init__(self, channels_in, channels_out, kernel, dilation=1, groups=1):
        super().__init__()
        self.conv = nn.Conv1d(channels_in, channels_out, kernel, dilation=dilation, groups=groups)
        self.padding = (kernel - 1) * dilation

    def forward(self, x):
        return self.conv(F.pad(x, (self.padding, 0)))


class CausalTransConv(nn.Module):
    """ConvTranspose1d with its last kernel - stride samples cut."""

    def __init__(self, channels_in, channels_out, kernel, stride):
        super().__init__()
        self.conv = nn.ConvTranspose1d(channels_in, channels_out, kernel, stride=stride)
        self.cut = kernel - stride

    def forward(self, x):
        y = self.conv(x)
        return y[..., :y.shape[-1] - self.cut] if self.cut else y


class ConvNeXtBlock(nn.Module):
    def __init__(self, width, kernel=7):
        super().__init__()
        self.dwconv = CausalConv(width, width, kernel, groups=width)
        self.norm = nn.LayerNorm(width, eps=1e-6)
        self.pwconv1 = nn.Linear(width, 4 * width)
        self.pwconv2 = nn.Linear(4 * width, width)
        self.gamma = nn.Parameter(torch.ones(width))

    def forward(self, x):
        y = self.norm(self.dwconv(x).transpose(1, 2))
        y = self.pwconv2(F.gelu(self.pwconv1(y)))
        return x + (self.gamma * y).transpose(1, 2)


class SnakeBeta(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.alpha = nn.Parameter(torch.zeros(width))
        self.beta = nn.Parameter(torch.zeros(width))

    def forward(self, x):
        alpha = torch.exp(self.alpha)[None, :, None]
        beta = torch.exp(self.beta)[None, :, None]
        return x + torch.sin(x * alpha).pow(2) / (beta + 1e-9)


class ResidualUnit(nn.Module):
    def __init__(self, width, dilation):
        super().__init__()
        self.act1 = SnakeBeta(width)
        self.conv1 = CausalConv(width, width, 7, dilation=dilation)
        self.act2 = SnakeBeta(width)
        self.conv2 = CausalConv(width, width, 1)

    def forward(self, x):
        return x + self.conv2(self.act2(self.conv1(self.act1(x))))


class DecoderBlock(nn.Module):
    DILATIONS = (1, 3, 9)

    def __init__(self, width_in, width_out, rate):
        super().__init__()
        self.block = nn.ModuleList([SnakeBeta(width_in), CausalTransConv(width_in, width_out, 2 * rate, rate)] +
                                   [ResidualUnit(width_out, d) for d in self.DILATIONS])

    def forward(self, x):
        for layer in self.block:
            x = layer(x)
        return x


class EuclideanCodebook(nn.Module):
    def __init__(self, width, size):
        super().__init__()
        self.cluster_usage = nn.Parameter(torch.ones(size))
        self.embedding_sum = nn.Parameter(torch.zeros(size, width))

    def table(self):
        return self.embedding_sum / self.cluster_usage.clamp(min=1e-5)[:, None]


class VectorQuantization(nn.Module):
    def __init__(self, width, size):
        super().__init__()
        self._codebook = EuclideanCodebook(width, size)


class ResidualVectorQuantization(nn.Module):
    def __init__(self, count, width, size):
        super().__init__()
        self.layers = nn.ModuleList(VectorQuantization(width, size) for _ in range(count))


class ResidualVectorQuantizer(nn.Module):
    """input_proj maps encoder features into the codebooks and is not used to decode."""

    def __init__(self, count, width, outer, size):
        super().__init__()
        self.input_proj = nn.Conv1d(outer, width, 1, bias=False)
        self.output_proj = nn.Conv1d(width, outer, 1, bias=False)
        self.vq = ResidualVectorQuantization(count, width, size)

    def decode(self, codes):
        """codes [time, count] -> [outer, time]."""
        total = sum(layer._codebook.table()[codes[:, i]] for i, layer in enumerate(self.vq.layers))
        return self.output_proj(total.T[None])[0]


class SplitResidualVectorQuantizer(nn.Module):
    def __init__(self, count, width, outer, size):
        super().__init__()
        self.rvq_first = ResidualVectorQuantizer(1, width, outer, size)
        self.rvq_rest = ResidualVectorQuantizer(count - 1, width, outer, size)

    def decode(self, codes):
        return self.rvq_first.decode(codes[:, :1]) + self.rvq_rest.decode(codes[:, 1:])


class DecoderTransformer(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.shape = StackShape(config)
        self.window = config["sliding_window"]
        self.layers = nn.ModuleList(DecoderLayer(self.shape, layer_scale=True) for _ in range(self.shape.layers))
        self.norm = RMSNorm(config["hidden_size"], config["rms_norm_eps"])
        self.input_proj = nn.Linear(config["latent_dim"], config["hidden_size"])
        self.output_proj = nn.Linear(config["hidden_size"], config["latent_dim"])


class SpeechDecoder(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.config = config
        latent, channels = config["latent_dim"], config["decoder_dim"]
        self.pre_transformer = DecoderTransformer(config)
        self.quantizer = SplitResidualVectorQuantizer(config["num_quantizers"], config["codebook_dim"] // 2,
                                                      config["codebook_dim"], config["codebook_size"])
        self.pre_conv = CausalConv(config["codebook_dim"], latent, 3)
        self.upsample = nn.ModuleList(nn.ModuleList([CausalTransConv(latent, latent, r, r), ConvNeXtBlock(latent)])
                                      for r in config["upsampling_ratios"])
        stack = [CausalConv(latent, channels, 7)]
        for i, rate in enumerate(config["upsample_rates"]):
            stack.append(DecoderBlock(channels >> i, channels >> (i + 1), rate))
        last = channels >> len(config["upsample_rates"])
        stack += [SnakeBeta(last), CausalConv(last, 1, 7)]
        self.decoder = nn.ModuleList(stack)

    def samples_per_frame(self):
        return math.prod(self.config["upsample_rates"]) * math.prod(self.config["upsampling_ratios"])

    def transformer(self, x, positions, pasts=None, window="config"):
        t = self.pre_transformer
        window = t.window if window == "config" else window
        y, columns = run_stack(t.layers, t.shape, [window] * t.shape.layers, t.input_proj(x), positions, pasts)
        return t.output_proj(t.norm(y)), columns

    def synthesize(self, hidden):
        """Hidden frames [latent, time] through the upsampling stack: samples, not clamped."""
        x = hidden[None]
        for stage in self.upsample:
            for block in stage:
                x = block(x)
        for block in self.decoder:
            x = block(x)
        return x[0, 0]

    def forward(self, codes):
        """The whole sequence at once, codes [time, num_quantizers]: audio samples."""
        z = self.quantizer.decode(codes)
        x = self.pre_conv(z[None])[0].T
        hidden, _ = self.transformer(x, torch.arange(codes.shape[0]))
        return self.synthesize(hidden.T).clamp(-1, 1)


class SpeechTokenizer(nn.Module):
    """speech_tokenizer/model.safetensors: the decoder; encoder.* is not modelled."""

    def __init__(self, config):
        super().__init__()
        self.config = config
        self.decoder = SpeechDecoder(config["decoder_config"])


def receptive_field(decoder):
    """How many hidden frames before a frame its first sample depends on."""
    config = decoder.config
    samples = decoder.samples_per_frame()
    look_back = 0.0  # in hidden frames
    rate = 1  # samples per hidden frame at the current stage's input
    for r in config["upsampling_ratios"]:
        rate *= r
        look_back += 6 / rate  # the ConvNeXt block's depthwise kernel 7
    look_back += 6 / rate  # the input convolution, kernel 7
    for r in config["upsample_rates"]:
        look_back += 1 / rate  # a transposed convolution of kernel 2r reads one input back
        rate *= r
        look_back += sum(6 * d for d in DecoderBlock.DILATIONS) / rate
    look_back += 6 / rate  # the output convolution
    assert rate == samples
    return math.ceil(look_back)


class StreamingSpeechDecoder:
    """The codec decoder one frame at a time, as a streaming runtime runs it.

    Keeps the quantizer output of the two frames before (for the kernel-3
    pre-convolution), a key/value cache whose attention reaches back
    `window` frames, and the last `context` hidden frames (by default the
    fewest that hold the stack's receptive field); the upsampling stack runs
    over those frames with each convolution's own zero padding at the start
    of the sequence. The switches bring back the simpler forms:
      pre_conv_history=False  the pre-convolution sees the current frame only
      attention_window=None   every cached frame is attended
      zero_frames=True        missing hidden frames at the start are zero frames
                              run through the stack (their biases leak in)
    """

    def __init__(self, decoder, context=None, pre_conv_history=True, attention_window="config", zero_frames=False):
        self.decoder = decoder
        self.context = context or receptive_field(decoder) + 1
        self.pre_conv_history = pre_conv_history
        self.attention_window = attention_window
        self.zero_frames = zero_frames
        self.inputs = []  # quantizer outputs, newest last, at most 2
        self.frames = []  # hidden frames, newest last, at most `context`
        self.pasts = None
        self.position = 0

    def pre_conv(self, z):
        conv = self.decoder.pre_conv.conv
        kernel = conv.weight.shape[2]
        history = self.inputs if self.pre_conv_history else []
        taps = [torch.zeros_like(z)] * (kernel - 1 - len(history)) + history + [z]
        return conv.bias + sum(conv.weight[:, :, k] @ taps[k] for k in range(kernel))

    def frame(self, codes):
        """codes [num_quantizers] -> the frame's samples."""
        d = self.decoder
        z = d.quantizer.decode(torch.as_tensor(codes)[None])[:, 0]
        x = self.pre_conv(z)
        self.inputs = (self.inputs + [z])[-(d.pre_conv.conv.weight.shape[2] - 1):]
        positions = torch.tensor([self.position])
        hidden, columns = d.transformer(x[None], positions, self.pasts, window=self.attention_window)
        self.pasts = extended(self.pasts, columns, positions)
        self.position += 1
        self.frames = (self.frames + [hidden[0]])[-self.context:]
        window = torch.stack(self.frames, dim=1)
        if self.zero_frames and window.shape[1] < self.context:
            missing = torch.zeros(window.shape[0], self.context - window.shape[1], dtype=window.dtype)
            window = torch.cat([missing, window], dim=1)
        samples = d.samples_per_frame()
        return d.synthesize(window)[-samples:].clamp(-1, 1)

    def decode(self, codes):
        return torch.cat([self.frame(row) for row in codes])


def load_strict(module, tensors, ignored_prefixes=()):
    """Loads the checkpoint's tensors (cast to the module's dtype) with
    strict=True; tensors under `ignored_prefixes` are left out and returned."""
    dtype = next(module.parameters()).dtype
    ignored = sorted(n for n in tensors if n.startswith(tuple(ignored_prefixes)))
    state = {n: t.to(dtype) for n, t in tensors.items() if not n.startswith(tuple(ignored_prefixes))}
    module.load_state_dict(state, strict=True)
    return ignored
