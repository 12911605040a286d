#!/usr/bin/python3
"""Checks the PyTorch reference against itself and its checkpoint writer.

  1. Random checkpoints in the official layout (one file in BF16; three
     shards in mixed BF16/F16/F32) read back bit for bit, and load strictly
     into the reference; a missing or an unknown tensor is refused; a header
     that runs past the end of its file is refused, naming the file.
  2. The code decoder and the code predictor stepped one position at a time
     over their caches give the logits of the whole-sequence computation.
  3. The codec decoder run one frame at a time (StreamingSpeechDecoder) gives
     the samples of the whole-sequence decoder, from the first frame on and
     past the attention window; with each piece of history it keeps switched
     off, the error it prevents is measured and printed.
  4. The receptive field of the upsampling stack, computed, is the one
     measured by perturbing hidden frames, and fits the hidden-frame window.
  5. The prompt: the dialect voices take their dialect's language id for
     Chinese; the end-of-text embedding after the text changes the frames
     generated after the text.

Usage: selfcheck.py [--frames N] [--keep DIR]   (exit status 1 on a failure)
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_checkpoint  # noqa: E402
import qwen3_tts_reference as ref  # noqa: E402
import safetensors_io  # noqa: E402

EXACT = 1e-9  # float64 computations of the same thing in another order


class Report:
    def __init__(self):
        self.failures = 0

    def check(self, label, ok, detail=""):
        print("%-66s %s%s" % (label, "ok" if ok else "FAILED", "  " + detail if detail else ""))
        if not ok:
            self.failures += 1


def load(folder):
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    with open(os.path.join(folder, "speech_tokenizer", "config.json")) as f:
        speech_config = json.load(f)
    model = ref.Qwen3TTS(config).double()
    ref.load_strict(model, safetensors_io.read_checkpoint(folder))
    codec = ref.SpeechTokenizer(speech_config).double()
    ignored = ref.load_strict(codec, safetensors_io.read_checkpoint(os.path.join(folder, "speech_tokenizer")),
                              ["encoder."])
    return model.eval(), codec.eval(), ignored


def refused(action):
    try:
        action()
    except (RuntimeError, ValueError, KeyError) as error:
        return str(error)
    return None


def check_checkpoints(report, root):
    single, sharded = os.path.join(root, "single"), os.path.join(root, "sharded")
    config, speech_config = make_checkpoint.write_checkpoint(single, seed=7)
    make_checkpoint.write_checkpoint(sharded, seed=7, shards=3, dtypes="mixed")
    report.check("sharded checkpoint has an index and three shards",
                 sorted(n for n in os.listdir(sharded) if n.startswith("model")) ==
                 ["model-0000%d-of-00003.safetensors" % i for i in (1, 2, 3)] + ["model.safetensors.index.json"])
    for folder, dtypes in ((single, "bf16"), (sharded, "mixed")):
        want = make_checkpoint.stored(make_checkpoint.fill(ref.Qwen3TTS(config), 7), dtypes)
        got = safetensors_io.read_checkpoint(folder)
        same = set(got) == set(want) and all(got[n].dtype == want[n].dtype and torch.equal(got[n], want[n])
                                             for n in want)
        kinds = sorted({str(t.dtype).replace("torch.", "") for t in got.values()})
        report.check("%s checkpoint reads back bit for bit (%s)" % (os.path.basename(folder), ", ".join(kinds)), same)
    model, codec, ignored = load(sharded)
    report.check("both checkpoints load strictly; encoder.* left out", len(ignored) == 2, "%d ignored" % len(ignored))
    tensors = safetensors_io.read_checkpoint(single)
    dropped = dict(tensors)
    del dropped["talker.model.layers.1.self_attn.k_norm.weight"]
    error = refused(lambda: ref.load_strict(ref.Qwen3TTS(config).double(), dropped))
    report.check("a missing tensor is refused", error is not None and "k_norm" in error)
    extra = dict(tensors, **{"talker.model.layers.2.mlp.up_proj.weight": torch.zeros(4, 4)})
    error = refused(lambda: ref.load_strict(ref.Qwen3TTS(config).double(), extra))
    report.check("an unknown tensor is refused", error is not None and "layers.2" in error)
    broken = os.path.join(root, "broken.safetensors")
    with open(os.path.join(single, "speech_tokenizer", "model.safetensors"), "rb") as f:
        data = bytearray(f.read())
    data[0:8] = (len(data)).to_bytes(8, "little")
    with open(broken, "wb") as f:
        f.write(bytes(data))
    error = refused(lambda: safetensors_io.read_file(broken))
    report.check("a header longer than its file is refused, naming the file", error is not None and broken in error)
    return model, codec


def check_talker(report, model):
    talker = model.talker
    generator = torch.Generator().manual_seed(11)
    embeds = torch.randn(12, talker.config["hidden_size"], generator=generator, dtype=torch.float64) * 0.5
    hidden, logits = talker.decode(embeds)
    stepper = talker.code_decoder_stepper()
    stepped = torch.stack([talker.codec_head(talker.model.norm(stepper.step(row)[0])) for row in embeds])
    error = float((stepped - logits).abs().max())
    report.check("code decoder: 12 cached steps = the whole sequence", error < EXACT, "max error %.1e" % error)

    groups = talker.config["num_code_groups"]
    inputs = [hidden[-1], talker.embed_codec(5)] + [talker.embed_further_code(g, 100 + g) for g in range(groups - 2)]
    whole = talker.code_predictor_logits(torch.stack(inputs), groups - 1)
    stepper = talker.code_predictor_stepper()
    cp = talker.code_predictor
    rows = [stepper.step(cp.small_to_mtp_projection(x))[0] for x in inputs]
    stepped = torch.stack([cp.lm_head[i](cp.model.norm(rows[i + 1])) for i in range(groups - 1)])
    error = float((stepped - whole).abs().max())
    report.check("code predictor: %d cached steps = the whole sequence" % len(inputs), error < EXACT,
                 "max error %.1e" % error)


def frame_errors(full, streamed, samples):
    return (full - streamed).abs().view(-1, samples).max(dim=1).values


def check_speech_decoder(report, codec, frames):
    decoder = codec.decoder
    samples = decoder.samples_per_frame()
    window = decoder.config["sliding_window"]
    generator = torch.Generator().manual_seed(5)
    codes = torch.randint(0, decoder.config["codebook_size"], (frames, decoder.config["num_quantizers"]),
                          generator=generator)
    full = decoder(codes)
    rms = float(full.pow(2).mean().sqrt())
    streamed = ref.StreamingSpeechDecoder(decoder).decode(codes)
    errors = frame_errors(full, streamed, samples)
    report.check("codec decoder: %d frames one at a time = the whole sequence" % frames,
                 float(errors.max()) < EXACT, "max error %.1e (audio rms %.3f)" % (float(errors.max()), rms))
    if frames <= window:
        report.check("the sequence reaches past the attention window (%d frames)" % window, False)
    # What each piece of history is worth: the error without it.
    variants = [("pre-convolution sees the current frame only", dict(pre_conv_history=False), 1),
                ("every cached frame attended (no %d-frame window)" % window, dict(attention_window=None), window),
                ("missing hidden frames are zero frames", dict(zero_frames=True), 0)]
    for label, switches, first in variants:
        errors = frame_errors(full, ref.StreamingSpeechDecoder(decoder, **switches).decode(codes), samples)
        wrong = (errors > 1e-6).nonzero().flatten().tolist()
        detail = "max error %.3f, %d frames differ, from frame %s" % (
            float(errors.max()), len(wrong), wrong[0] if wrong else "-")
        report.check("without it: " + label, bool(wrong) and wrong[0] == first, detail)


def check_receptive_field(report, codec):
    decoder = codec.decoder
    computed = ref.receptive_field(decoder)
    samples = decoder.samples_per_frame()
    latent = decoder.config["latent_dim"]
    generator = torch.Generator().manual_seed(9)
    frames = 24
    hidden = torch.randn(latent, frames, generator=generator, dtype=torch.float64)
    base = decoder.synthesize(hidden)[-samples:]
    measured = 0
    for back in range(1, frames):
        changed = hidden.clone()
        changed[:, frames - 1 - back] += 1.0
        if not torch.equal(decoder.synthesize(changed)[-samples:], base):
            measured = back
    report.check("receptive field: the last frame reads %d frames back (computed %d)" % (measured, computed),
                 measured == computed and computed < 16)


def check_prompt(report, model):
    config = model.config
    languages = config["talker_config"]["codec_language_id"]
    cases = [("eric", "chinese", languages["sichuan_dialect"]), ("dylan", "chinese", languages["beijing_dialect"]),
             ("eric", "english", languages["english"]), ("serena", "chinese", languages["chinese"]),
             ("dylan", "auto", languages["beijing_dialect"]), ("ryan", "auto", None)]
    ok = all(ref.language_id(config, s, l) == want for s, l, want in cases)
    report.check("language ids: dialect voices take their dialect for Chinese and auto", ok)

    role = [config["im_start_token_id"], 77091, 198]  # "<|im_start|>", "assistant", "\n"
    text = [9707, 11, 1879, 0, 358, 1079]
    frames = []
    for end_of_text in (True, False):
        prompt, trailing, pad = ref.build_prompt(model, role, text, "serena", "english", end_of_text=end_of_text)
        frames.append(ref.generate_greedy(model, prompt, trailing, pad, len(text) + 3))
    report.check("prompt: %d prefill positions for a voice and a language" % prompt.shape[0], prompt.shape[0] == 10)
    differ = [i for i, (a, b) in enumerate(zip(*frames)) if a != b]
    report.check("end-of-text embedding: frames before the text's end agree, then differ",
                 frames[0][:len(text)] == frames[1][:len(text)] and bool(differ),
                 "first different frame %s of %d" % (differ[0] if differ else "-", len(frames[0])))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=90)
    parser.add_argument("--keep", help="write the checkpoints here and keep them")
    args = parser.parse_args(argv[1:])
    torch.set_num_threads(1)
    root = args.keep or tempfile.mkdtemp(prefix="qwen3-reference-")
    report = Report()
    try:
        with torch.no_grad():
            model, codec = check_checkpoints(report, root)
            check_talker(report, model)
            check_speech_decoder(report, codec, args.frames)
            check_receptive_field(report, codec)
            check_prompt(report, model)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % report.failures if report.failures else "all checks hold")
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
