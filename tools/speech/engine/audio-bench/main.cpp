// Costs around the models in one generation: sampling the sixteen codes of a
// frame, chunking a long text, joining chunks, and saving the audio.
//
//   audio-bench [--tokenizer DIR] [--frames N]
//
// Sampling is reported per frame (one first-codebook draw over 3072 logits
// with the suppression list and repetition penalty, and fifteen draws over
// 2048 logits) and as a share of the 80 ms of audio a frame yields.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "speech/engine/AudioOutput.h"
#include "speech/generation/GreedyTokenSampler.h"
#include "speech/generation/Qwen3TTSConstants.h"
#include "speech/generation/TextChunker.h"
#include "speech/tokenizer/Tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
// Times three stages that surround the models, one after another, and prints a summary for each.
// Inputs are synthetic and built before the clock starts, so the figures cover the library calls
// and a little loop bookkeeping. Random seeds are fixed, which makes the sampling workload
// repeatable. Each stage builds its own data, so none depends on another's results.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Half-float logits as the decoders give them: [1, 1, 3072] for the first
// codebook, [1, 15, 2048] for the further heads.
speech::runtime::MultiArray randomLogits(std::mt19937& random, speech::runtime::Shape shape) {
  speech::runtime::MultiArray array(shape, speech::runtime::ElementType::float16);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  // Fills the tensor by flat index whatever its shape. Each value is stored as a half float, so it
  // is rounded from the one drawn.
  for (int64_t i = 0; i < array.count(); i++) array.setValue(i, normal(random));
  return array;
}

// Draws the codes of `frames` frames and reports the mean time. `frames` must be at least 1, since
// it divides the elapsed time; main() ensures that.
void benchSampling(int frames) {
  std::mt19937 random(1);
  std::vector<speech::EmbedTensor> codec0, heads;
  // Eight tensors of each kind are made up front and reused in turn through f % 8, which keeps
  // random number generation out of the timing and memory use constant.
  for (int i = 0; i < 8; i++) {
    codec0.push_back(randomLogits(random, {1, 1, 3072}));
    heads.push_back(randomLogits(random, {1, 15, 2048}));
  }
  const auto& suppressed = speech::Qwen3TTSConstants::suppressTokenIds();
  auto sampler = speech::GreedyTokenSampler::seeded(7);
  std::vector<int32_t> generated;
  // Summing and printing the codes keeps the draws from being optimised away, and gives a value to
  // compare between runs with the same settings.
  int64_t checksum = 0;
  auto start = Clock::now();
  for (int f = 0; f < frames; f++) {
    int32_t code = sampler.sampleCodec0(codec0[f % 8], 0.9f, 50, generated, 1.05f, suppressed);
    generated.push_back(code);
    // Bounds the history given to the repetition penalty. Clearing happens once it holds 246
    // codes, so calls see 0 to 245 earlier codes and then start again from none.
    if (generated.size() > 245) generated.clear();
    checksum += code;
    for (int h = 0; h < 15; h++) checksum += sampler.sampleMultiHead(heads[f % 8], h, 0.9f, 50);
  }
  double perFrame = secondsSince(start) / frames;
  // Seconds are scaled to microseconds, and to a percentage of 0.08 s: 80 us per frame prints as
  // 0.100%.
  std::printf("sampling: %.1f us per frame (16 codes), %.3f%% of a frame's 80 ms of audio  [checksum %lld]\n",
              perFrame * 1e6, perFrame / 0.08 * 100, static_cast<long long>(checksum));
}

// Loads the tokenizer, chunks the text once untimed and once timed. The load time is reported
// separately and is not part of the per-piece figure.
void benchChunking(const std::string& tokenizerFolder) {
  auto loadStart = Clock::now();
  auto tokenizer = ferrule::Tokenizer::fromFolder(tokenizerFolder);
  double load = secondsSince(loadStart);
  const char* sentences[] = {
      "The lighthouse keeper climbed the stairs every evening at dusk.",
      "He trimmed the wick, polished the great lens, and watched the ships pass.",
      "On those nights the beam swept across the water until dawn, and the keeper did not sleep at all.",
      "Years later, the book was found in an attic by a curious child who loved the sea.",
  };
  std::string text;
  // Adds whole rounds of the four sentences, so the text ends on a complete sentence slightly past
  // 20000 bytes.
  while (text.size() < 20000) {
    for (const char* sentence : sentences) text += std::string(sentence) + " ";
  }
  speech::TextChunker chunker(42, 10, tokenizer);
  chunker.chunk(text);  // warm the tokenizer's word cache
  auto start = Clock::now();
  auto pieces = chunker.chunk(text);
  double elapsed = secondsSince(start);
  std::printf("chunking: %zu KB of text into %zu pieces in %.1f ms (%.1f us per piece; tokenizer load %.2f s)\n",
              text.size() / 1024, pieces.size(), elapsed * 1e3, elapsed / double(pieces.size()) * 1e6, load);
}

void benchJoinAndExport() {
  const int rate = 24000;
  std::vector<std::vector<float>> chunks;
  for (int c = 0; c < 20; c++) {
    std::vector<float> chunk(rate * 3);
    // A quiet sine whose phase shifts with the chunk number, so neighbouring chunks differ where
    // they are joined.
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = 0.4f * std::sin(float(i) * 0.05f + float(c));
    chunks.push_back(std::move(chunk));
  }
  auto start = Clock::now();
  // rate / 10 is 2400 samples, a tenth of a second at 24 kHz.
  auto joined = speech::AudioOutput::crossfade(chunks, rate / 10);
  double join = secondsSince(start);
  // Taken from the joined samples rather than assumed to be 20 * 3 = 60 s, so the export speeds
  // below rest on the audio really written.
  double seconds = double(joined.size()) / rate;
  std::printf("crossfade: 20 chunks, %.0f s of audio joined in %.2f ms\n", seconds, join * 1e3);

  // The process ID keeps runs at the same time out of each other's folder.
  auto folder = std::filesystem::temp_directory_path() / ("audio-bench-" + std::to_string(getpid()));
  for (auto format : {speech::AudioFileFormat::wav, speech::AudioFileFormat::m4a}) {
    start = Clock::now();
    std::string path = speech::AudioOutput::saveAudio(joined, folder, "bench", rate, format);
    double elapsed = secondsSince(start);
    // The speed is audio length over elapsed time: 60 s saved in 0.5 s prints as 120x. The file
    // size is read after the clock has stopped.
    std::printf("export %s: %.0f s of audio in %.3f s (%.0fx real time, %.0f KB)\n",
                std::string(speech::rawValue(format)).c_str(), seconds, elapsed, seconds / elapsed,
                double(std::filesystem::file_size(path)) / 1024);
  }
  // Comes after the loop, because the size of each file is still read inside it.
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tokenizer = DEFAULT_TOKENIZER;
  int frames = 20000;
  for (int i = 1; i < argc; i++) {
    // A flag given last, without a value, fails the i + 1 test and ends in the usage message with
    // status 2, before any benchmark runs.
    if (!std::strcmp(argv[i], "--tokenizer") && i + 1 < argc) {
      tokenizer = argv[++i];
    } else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      // atoi gives 0 for text that isn't a number, so "--frames abc" and negative counts become 1,
      // which avoids dividing by zero in benchSampling().
      frames = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: audio-bench [--tokenizer DIR] [--frames N]\n");
      return 2;
    }
  }
  benchSampling(frames);
  benchChunking(tokenizer);
  benchJoinAndExport();
  return 0;
}
