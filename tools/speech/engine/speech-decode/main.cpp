// speech-decode --repo REPO --codes CODES.json --out OUT.wav
// Decodes a code sequence (a JSON array of frames, each 16 codes, codebook 0
// first) frame by frame through the repository's speech decoder and its
// cache, as the server decodes, and writes 24 kHz mono 32-bit float WAV.
#include <cstdio>
#include <string>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/components/Qwen3SpeechDecoder.h"
#include "speech/engine/AudioOutput.h"
#include "speech/engine/SonorantConfig.h"

namespace {

// The result becomes main's exit status: 2 for a bad command line, while a failure during the work
// itself returns 1.
int usage() {
  std::fprintf(stderr, "usage: speech-decode --repo REPO --codes CODES.json --out OUT.wav\n");
  return 2;
}

std::vector<std::vector<int32_t>> readCodes(const std::string& path) {
  auto text = base::readFile(path, size_t(1) << 30);
  // A file that can't be read and text that isn't JSON both leave `json` empty, so they share the
  // message below.
  auto json = text ? base::parseJson(*text) : std::nullopt;
  if (!json || !json->is_array()) throw std::runtime_error(path + ": not a JSON array of frames");
  std::vector<std::vector<int32_t>> frames;
  for (const auto& frame : *json) {
    // Only finished frames are in `frames`, so its size is the zero-based index of the frame being
    // read; the messages rely on that.
    if (!frame.is_array() || frame.size() != 16)
      throw std::runtime_error(path + ": frame " + std::to_string(frames.size()) + " is not 16 codes");
    std::vector<int32_t> codes;
    for (const auto& code : frame) {
      if (!code.is_number_integer())
        throw std::runtime_error(path + ": frame " + std::to_string(frames.size()) + " holds a non-integer");
      codes.push_back(code.get<int32_t>());
    }
    frames.push_back(codes);
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  std::string repo, codesPath, out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each flag takes a value, so a last argument with nothing after it is refused here, and ++i
    // in the branches below can't step past argv.
    if (i + 1 >= argc) return usage();
    if (arg == "--repo")
      repo = argv[++i];
    else if (arg == "--codes")
      codesPath = argv[++i];
    else if (arg == "--out")
      out = argv[++i];
    else
      return usage();
  }
  if (repo.empty() || codesPath.empty() || out.empty()) return usage();
  try {
    const auto frames = readCodes(codesPath);
    auto config = speech::SonorantConfig::make({.modelFolder = repo, .download = false});
    auto model = config->modelURL("speech_decoder", config->speechDecoderVariant);
    if (!model) throw std::runtime_error(repo + ": no speech decoder model folder");
    speech::Qwen3SpeechDecoder decoder;
    decoder.loadModel(*model, speech::ComputeUnits::cpuOnly);
    // One cache serves the whole sequence. It carries the history of earlier frames from one
    // decodeFrame call to the next, so the frames must go through in order; a new cache per frame
    // would decode each as if it were the first.
    speech::SpeechDecoderCache cache = decoder.makeCache();
    std::vector<float> samples;
    for (const auto& codes : frames) {
      std::vector<float> frame = decoder.decodeFrame(codes, cache);
      samples.insert(samples.end(), frame.begin(), frame.end());
    }
    speech::AudioOutput::saveAudio(samples, base::parentFolder(out), base::lastComponent(out), decoder.sampleRate(),
                                   speech::AudioFileFormat::wav);
    // The duration comes from the samples, not the frame count: at 24000 Hz, 50 frames of 1920
    // samples are 96000 samples, printed as 4.00 s.
    std::fprintf(stderr, "%zu frames, %.2f s\n", frames.size(), double(samples.size()) / decoder.sampleRate());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "speech-decode: %s\n", error.what());
    return 1;
  }
  return 0;
}
