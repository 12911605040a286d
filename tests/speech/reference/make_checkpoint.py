#!/usr/bin/python3
"""Writes a small random checkpoint in the official layout of the Qwen3 TTS
12 Hz customvoice models:

  OUT/config.json, OUT/generation_config.json
  OUT/model.safetensors                   (or model-0000k-of-0000n.safetensors
                                           with model.safetensors.index.json)
  OUT/speech_tokenizer/config.json, OUT/speech_tokenizer/model.safetensors
  OUT/tokenizer.json, or OUT/vocab.json + merges.txt + tokenizer_config.json
                                          (when --tokenizer names a tokenizer.json)

Every tensor has the official name and shape for the sizes in config.json
(small widths; the vocabularies, the 16 codebooks of 2048 codes and the 1920
samples per frame stay real). Values are random from --seed, per tensor name,
scaled so that the models stay in a sensible range.

Usage: make_checkpoint.py --out DIR [--seed N] [--shards N] [--dtypes bf16|mixed]
                          [--tokenizer tokenizer.json] [--tokenizer-files json|vocab]
                          [--predictor-width N]
"""
import argparse
import json
import math
import os
import shutil
import sys
import zlib

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qwen3_tts_reference as ref  # noqa: E402
import safetensors_io  # noqa: E402

SPEAKERS = {"ryan": 3061, "aiden": 2861, "ono_anna": 2873, "sohee": 2864, "eric": 2875, "dylan": 2878,
            "serena": 3066, "vivian": 3065, "uncle_fu": 3010}
LANGUAGES = {"english": 2050, "chinese": 2055, "japanese": 2058, "korean": 2064, "german": 2053, "french": 2061,
             "russian": 2069, "portuguese": 2071, "spanish": 2054, "italian": 2070,
             # this checkpoint's own choice; a real checkpoint names its own ids
             "sichuan_dialect": 2080, "beijing_dialect": 2081}
DIALECTS = {"eric": "sichuan_dialect", "dylan": "beijing_dialect"}


def model_config(predictor_width=64):
    predictor = {
        "vocab_size": 2048, "hidden_size": predictor_width, "intermediate_size": 96, "num_hidden_layers": 2,
        "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "hidden_act": "silu",
        "max_position_embeddings": 65536, "rms_norm_eps": 1e-6, "rope_theta": 10000, "rope_scaling": None,
        "attention_bias": False, "use_sliding_window": False, "sliding_window": 4096, "max_window_layers": 28,
        "num_code_groups": 16, "model_type": "qwen3_tts_talker_code_predictor",
    }
    talker = {
        "vocab_size": 3072, "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
        "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "hidden_act": "silu",
        "max_position_embeddings": 32768, "rms_norm_eps": 1e-6, "rope_theta": 1000000,
        "rope_scaling": {"rope_type": "default", "mrope_section": [6, 5, 5], "interleaved": True},
        "attention_bias": False, "use_sliding_window": False, "sliding_window": None,
        "num_code_groups": 16, "text_hidden_size": 32, "text_vocab_size": 151936,
        "codec_eos_token_id": 2150, "codec_think_id": 2154, "codec_nothink_id": 2155, "codec_think_bos_id": 2156,
        "codec_think_eos_id": 2157, "codec_pad_id": 2148, "codec_bos_id": 2149,
        "spk_id": dict(SPEAKERS), "spk_is_dialect": {n: DIALECTS.get(n, False) for n in SPEAKERS},
        "codec_language_id": dict(LANGUAGES), "code_predictor_config": predictor, "model_type": "qwen3_tts_talker",
    }
    return {
        "architectures": ["Qwen3TTSForConditionalGeneration"], "model_type": "qwen3_tts",
        "tokenizer_type": "qwen3_tts_tokenizer_12hz", "tts_model_size": "0b6", "tts_model_type": "custom_voice",
        "im_start_token_id": 151644, "im_end_token_id": 151645, "tts_pad_token_id": 151671,
        "tts_bos_token_id": 151672, "tts_eos_token_id": 151673, "talker_config": talker,
        "speaker_encoder_config": {"enc_dim": 64, "sample_rate": 24000}, "torch_dtype": "bfloat16",
    }


def speech_tokenizer_config():
    decoder = {
        "codebook_size": 2048, "codebook_dim": 48, "num_quantizers": 16, "latent_dim": 64, "hidden_size": 32,
        "intermediate_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2,
        "head_dim": 16, "rms_norm_eps": 1e-5, "rope_theta": 10000, "sliding_window": 72,
        "max_position_embeddings": 8000, "layer_scale_initial_scale": 0.01, "hidden_act": "silu",
        "attention_bias": False, "attention_dropout": 0.0, "upsample_rates": [8, 5, 4, 3],
        "upsampling_ratios": [2, 2], "decoder_dim": 96,
    }
    return {
        "architectures": ["Qwen3TTSTokenizerV2Model"], "model_type": "qwen3_tts_tokenizer_12hz",
        "encoder_valid_num_quantizers": 16, "input_sample_rate": 24000, "output_sample_rate": 24000,
        "decode_upsample_rate": 1920, "encode_downsample_rate": 1920, "decoder_config": decoder,
        "encoder_config": {},
    }


def uniform(generator, shape, low=-1.0, high=1.0):
    return torch.rand(shape, generator=generator, dtype=torch.float64) * (high - low) + low


def fan_in(name, shape):
    if len(shape) < 3:
        return shape[-1]
    if name.endswith("dwconv.conv.weight"):
        return shape[2]  # depthwise [channels, 1, kernel]
    if name.endswith(".0.conv.weight") and ".upsample." in name:
        return shape[0]  # ConvTranspose1d [in, out, kernel] with kernel = stride
    if ".block.1." in name:
        return shape[0] * 2  # ConvTranspose1d with kernel 2 x stride: two input steps reach a sample
    return shape[1] * shape[2]  # Conv1d [out, in, kernel]


def initial_value(name, shape, generator):
    """A value for one tensor, chosen by what the name says it is."""
    u = lambda low=-1.0, high=1.0: uniform(generator, shape, low, high)
    if name.endswith(("norm.weight", "layernorm.weight")):
        return 1.0 + 0.1 * u()
    if name.endswith(("norm.bias", ".bias")):
        return 0.02 * u()
    if name.endswith("layer_scale.scale"):
        return 0.2 + 0.05 * u()
    if name.endswith(".gamma"):
        return 0.1 + 0.02 * u()
    if name.endswith((".alpha", ".beta")):
        return 0.1 * u()
    if name.endswith("cluster_usage"):
        usage = u(0.5, 2.0)
        usage[::97] = 1e-7  # rarely used codes: the division clamps their usage
        return usage
    if name.endswith("embedding_sum"):
        return u()  # scaled by the usage below
    if "embedding" in name:
        return 0.3 * u()
    gain = 1.0
    if name.endswith(("o_proj.weight", "down_proj.weight")):
        gain = 1.0 / math.sqrt(2.0 * 2)
    elif "codec_head" in name or "lm_head" in name:
        gain = 2.0
    elif name.startswith("decoder.decoder.") and len(shape) == 3 and shape[0] == 1:
        gain = 0.2  # the output convolution: samples mostly inside [-1, 1]
    elif ".block.1." in name:
        gain = 0.7
    elif ".conv2." in name:
        gain = 0.3
    return gain * math.sqrt(3.0 / fan_in(name, shape)) * u()


def fill(module, seed):
    """name -> float64 tensor for every parameter of the module."""
    values = {}
    for name, parameter in sorted(module.state_dict().items()):
        generator = torch.Generator().manual_seed(seed * 1000003 + zlib.crc32(name.encode()))
        values[name] = initial_value(name, tuple(parameter.shape), generator)
    for name in values:
        if name.endswith("embedding_sum"):
            usage = values[name[:-len("embedding_sum")] + "cluster_usage"]
            values[name] = values[name] * usage[:, None]
    if "talker.codec_head.weight" in values:
        eos = module.config["talker_config"]["codec_eos_token_id"]
        values["talker.codec_head.weight"][eos] *= 0.1  # keep a random model speaking
    return values


def stored(values, dtypes):
    """Casts to the stored dtypes: all BF16, or mixed BF16/F16/F32 by name."""
    choices = [torch.bfloat16, torch.float16, torch.float32]
    out = {}
    for name, value in values.items():
        dtype = torch.bfloat16 if dtypes == "bf16" else choices[zlib.crc32(name.encode()) % 3]
        out[name] = value.to(dtype)
    return out


def write_tokenizer(source, out, form):
    """Copies tokenizer.json, or writes its vocabulary, merges and added tokens
    the way checkpoints without a tokenizer.json carry them."""
    if form == "json":
        shutil.copyfile(source, os.path.join(out, "tokenizer.json"))
        return
    with open(source, encoding="utf-8") as f:
        tokenizer = json.load(f)
    model = tokenizer["model"]
    with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(model["vocab"], f, ensure_ascii=False)
    with open(os.path.join(out, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for merge in model["merges"]:
            f.write((merge if isinstance(merge, str) else " ".join(merge)) + "\n")
    added = {str(t["id"]): {k: t[k] for k in ("content", "lstrip", "normalized", "rstrip", "single_word", "special")}
             for t in tokenizer.get("added_tokens", [])}
    with open(os.path.join(out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"added_tokens_decoder": added, "tokenizer_class": "Qwen2Tokenizer", "errors": "replace",
                   "clean_up_tokenization_spaces": False, "split_special_tokens": False}, f, ensure_ascii=False,
                  indent=2)


def write_checkpoint(out, seed=1, shards=1, dtypes="bf16", tokenizer=None, tokenizer_files="vocab",
                     predictor_width=64):
    """Writes the checkpoint; returns (config, speech tokenizer config)."""
    config = model_config(predictor_width)
    speech_config = speech_tokenizer_config()
    os.makedirs(os.path.join(out, "speech_tokenizer"), exist_ok=True)
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(out, "generation_config.json"), "w") as f:
        json.dump({"do_sample": True, "temperature": 0.9, "top_k": 50, "top_p": 1.0, "repetition_penalty": 1.05,
                   "subtalker_dosample": True, "subtalker_temperature": 0.9, "subtalker_top_k": 50,
                   "subtalker_top_p": 1.0, "max_new_tokens": 2048}, f, indent=2)
    with open(os.path.join(out, "speech_tokenizer", "config.json"), "w") as f:
        json.dump(speech_config, f, indent=2)
    talker = stored(fill(ref.Qwen3TTS(config), seed), dtypes)
    safetensors_io.write_checkpoint(out, talker, shards)
    codec = stored(fill(ref.SpeechTokenizer(speech_config), seed + 1), dtypes)
    # The encoder's tensors sit beside the decoder's and are not read to speak.
    generator = torch.Generator().manual_seed(seed)
    codec["encoder.encoder.layers.0.conv.weight"] = uniform(generator, (8, 1, 7)).to(torch.bfloat16)
    codec["encoder.quantizer.acoustic_residual_vector_quantizer.layers.0.codebook.embed_sum"] = \
        uniform(generator, (2048, 4)).to(torch.float32)
    safetensors_io.write_checkpoint(os.path.join(out, "speech_tokenizer"), codec, 1)
    if tokenizer:
        write_tokenizer(tokenizer, out, tokenizer_files)
    return config, speech_config


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--shards", type=int, default=1)
    parser.add_argument("--dtypes", choices=["bf16", "mixed"], default="bf16")
    parser.add_argument("--tokenizer", help="a tokenizer.json to carry")
    parser.add_argument("--tokenizer-files", choices=["json", "vocab"], default="vocab")
    parser.add_argument("--predictor-width", type=int, default=64)
    args = parser.parse_args(argv[1:])
    write_checkpoint(args.out, args.seed, args.shards, args.dtypes, args.tokenizer, args.tokenizer_files,
                     args.predictor_width)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
