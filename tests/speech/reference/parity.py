#!/usr/bin/python3
"""What the official model computes for a checkpoint, as cases our runtime is
checked against (tests/speech/reference/ParityTest.cpp).

  parity.py --checkpoint DIR --out CASES.json --part components|speech [--frames N]

components: for each one-token model some ids and their embeddings; for the
code decoder and the code predictor a sequence of inputs stepped one
position at a time (so rotary positions, the q/k norms and the cache all
matter) with each step's outputs; speech: random codes and the audio of the
official whole-sequence decoder over them. float64 throughout.
"""
import argparse
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import selfcheck  # noqa: E402


def rows(tensor):
    return [[float(v) for v in row] for row in tensor.reshape(tensor.shape[0], -1)]


def components(model):
    talker = model.talker
    config = talker.config
    generator = torch.Generator().manual_seed(21)
    cases = {}
    text_ids = [0, 11, 9707, 151643, 151671, 151672, 151673, config["text_vocab_size"] - 1]
    cases["text_projector"] = {"ids": text_ids, "outputs": rows(talker.project_text(text_ids))}
    codec_ids = [0, 7, 2047, 2148, 2150, 2157, 3061, config["vocab_size"] - 1]
    cases["code_embedder"] = {"ids": codec_ids, "outputs": rows(talker.embed_codec(codec_ids))}
    codes = config["code_predictor_config"]["vocab_size"]
    groups = config["num_code_groups"]
    further = [(0, 0), (0, 5), (3, 100), (13, 2047), (groups - 2, 77)]
    cases["multi_code_embedder"] = {
        "ids": [g * codes + c for g, c in further],
        "outputs": [[float(v) for v in talker.embed_further_code(g, c)] for g, c in further]}

    width = config["hidden_size"]
    embeds = torch.randn(12, width, generator=generator, dtype=torch.float64) * 0.5
    hidden, logits = talker.decode(embeds)
    cases["code_decoder"] = {"inputs": rows(embeds), "logits": rows(logits), "hidden_states": rows(hidden)}

    # The predictor's sequence: a hidden state, a first-codebook embedding,
    # then the embeddings of codebooks 1 ... 14; head i after input i + 1.
    inputs = [hidden[-1], talker.embed_codec(5)] + [talker.embed_further_code(g, 100 + g) for g in range(groups - 2)]
    inputs = torch.stack(inputs)
    cases["multi_code_decoder"] = {"inputs": rows(inputs),
                                   "head_logits": rows(talker.code_predictor_logits(inputs, groups - 1))}
    return cases


def speech(codec, frames):
    decoder = codec.decoder
    generator = torch.Generator().manual_seed(5)
    codes = torch.randint(0, decoder.config["codebook_size"], (frames, decoder.config["num_quantizers"]),
                          generator=generator)
    audio = decoder(codes)
    return {"speech_decoder": {"codes": codes.tolist(), "audio": [float(v) for v in audio]}}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--part", choices=["components", "speech"], required=True)
    parser.add_argument("--frames", type=int, default=90)
    args = parser.parse_args(argv[1:])
    torch.set_grad_enabled(False)
    model, codec, _ = selfcheck.load(args.checkpoint)
    cases = components(model) if args.part == "components" else speech(codec, args.frames)
    with open(args.out, "w") as f:
        json.dump(cases, f)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
