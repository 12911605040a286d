// The whole speech pipeline at full size: one request from text to samples
// through the six models, timed per component.
//
//   speech-bench --repo DIR [--tokenizer DIR] [--frames N] [--seed S] [--text TEXT]
//
// DIR is a model repository root; when it holds none, a full-size synthetic
// repository is written there first (about a gigabyte; keep the folder to
// reuse it). The request is sampled as the speech server asks (temperature
// 0.9, top-k 50, repetition penalty 1.05) with a fixed seed, and runs exactly
// N frames: for this measurement only, the end-of-speech code is never
// sampled. Reports the real-time factor, the time to first audio, the time
// per frame split by component, and the peak resident memory.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Files.h"
#include "speech/engine/Sonorant.h"
#include "speech/generation/GreedyTokenSampler.h"
#include "speech/generation/Qwen3TTSConstants.h"
#include "speech/generation/SpeechGenerating.h"
#include "speech/generation/TTSPromptCache.h"
#include "speech/runtime/ThreadPool.h"
#include "speech/tokenizer/Tokenizer.h"
#include "tools/speech/runtime/make-model-repo/ModelRepoGenerator.h"

namespace {

using base::monotonicSeconds;

// The sampler generation uses, with end of speech added to the first
// codebook's suppressed ids, so that the run lasts exactly maxNewTokens frames.
class NoEndSampler : public speech::TokenSampling {
 public:
  explicit NoEndSampler(uint64_t seed) : inner_(speech::SeededRandomNumberGenerator(seed)) {}
  int32_t sampleCodec0(const speech::EmbedTensor& logits, float temperature, int topK,
                       std::span<const int32_t> generated, float penalty,
                       std::span<const int32_t> suppressTokenIds) override {
    std::vector<int32_t> ids(suppressTokenIds.begin(), suppressTokenIds.end());
    ids.push_back(speech::Qwen3TTSConstants::codecEOS);
    return inner_.sampleCodec0(logits, temperature, topK, generated, penalty, ids);
  }
  int32_t sampleMultiHead(const speech::EmbedTensor& allLogits, int headIndex, float temperature, int topK) override {
    return inner_.sampleMultiHead(allLogits, headIndex, temperature, topK);
  }

 private:
  speech::GreedyTokenSampler inner_;
};

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: speech-bench --repo DIR [--tokenizer DIR] [--frames N] [--seed S] [--text TEXT]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string repo;
  std::string tokenizer = DEFAULT_TOKENIZER;
  int frames = 100;
  uint64_t seed = 20240611;
  std::string text =
      "The lighthouse keeper climbed the narrow stairs every evening, lit the great lamp, and watched the ships "
      "pass safely into the harbour.";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) usage();
    if (arg == "--repo") repo = argv[++i];
    else if (arg == "--tokenizer") tokenizer = argv[++i];
    else if (arg == "--frames") frames = std::atoi(argv[++i]);
    else if (arg == "--seed") seed = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--text") text = argv[++i];
    else usage();
  }
  if (repo.empty() || frames <= 0) usage();

  try {
    if (!base::isFolder(base::joinPath(repo, "qwen3_tts"))) {
      std::printf("writing a full-size synthetic repository to %s ...\n", repo.c_str());
      std::fflush(stdout);
      double start = monotonicSeconds();
      tools::writeModelRepo(repo, tools::RepoSize::full, 1);
      std::printf("  done in %.1f s\n", monotonicSeconds() - start);
    }

    auto config = speech::SonorantConfig::make(
        {.modelFolder = repo, .tokenizerFolder = tokenizer, .download = false, .load = false, .seed = seed});
    speech::Sonorant engine(config);
    double start = monotonicSeconds();
    engine.loadModels(false);
    const double loadSeconds = monotonicSeconds() - start;

    speech::GenerationOptions options;  // the speech server's settings
    options.maxNewTokens = frames;
    const int64_t textTokens = int64_t(engine.tokenizer->encode(text).size());
    const int64_t roleTokens = int64_t(engine.tokenizer->encode("<|im_start|>assistant\n").size());
    if (frames > 8 * (textTokens + roleTokens)) {
      std::fprintf(stderr, "speech-bench: %d frames exceed the text's limit of %lld; use a longer text\n", frames,
                   static_cast<long long>(8 * (textTokens + roleTokens)));
      return 2;
    }

    // Warm-up: a few frames through every model.
    {
      speech::GenerationOptions warm = options;
      warm.maxNewTokens = 3;
      auto task = engine.setupGenerateTask(engine.currentTimings, nullptr, engine.tokenizer,
                                           std::make_unique<NoEndSampler>(seed));
      task->run(text, "serena", "english", warm, {}, nullptr, {});
    }

    start = monotonicSeconds();
    auto cache = engine.buildPromptCache(std::string("serena"), std::string("english"), std::nullopt);
    const double cacheSeconds = monotonicSeconds() - start;

    auto task = engine.setupGenerateTask(engine.currentTimings, nullptr, engine.tokenizer,
                                         std::make_unique<NoEndSampler>(seed));
    double firstAudio = -1;
    std::vector<double> stepTimes;
    start = monotonicSeconds();
    speech::SpeechResult result = task->run(
        text, "serena", "english", options,
        [&](const speech::SpeechProgress& progress) {
          if (firstAudio < 0) firstAudio = monotonicSeconds() - start;
          if (progress.stepTime) stepTimes.push_back(*progress.stepTime);
          return std::optional<bool>();
        },
        cache, {});
    const double wall = monotonicSeconds() - start;

    const speech::SpeechTimings& t = result.timings;
    const double n = t.totalDecodingLoops;
    const double audioSeconds = double(result.audio.size()) / result.sampleRate;
    auto perFrame = [&](double seconds) { return seconds * 1000.0 / n; };

    std::printf("speech pipeline over %s, %d runtime threads\n", repo.c_str(),
                speech::runtime::ThreadPool::shared().threadCount());
    std::printf("  text: %lld tokens; seed %llu; %.0f frames = %.2f s of audio\n", static_cast<long long>(textTokens),
                static_cast<unsigned long long>(seed), n, audioSeconds);
    std::printf("  model load              %8.2f s\n", loadSeconds);
    std::printf("  prompt cache build      %8.1f ms (%lld positions)\n", cacheSeconds * 1000.0,
                static_cast<long long>(cache->prefixLength));
    std::printf("  prefill (cache hit)     %8.1f ms (%.0f positions)\n", t.prefill * 1000.0, t.prefillTokens);
    std::printf("  time to first audio     %8.1f ms\n", firstAudio * 1000.0);
    std::printf("  generation wall time    %8.2f s\n", wall);
    std::printf("  real-time factor        %8.3f (wall / audio; below 1 is faster than real time)\n",
                wall / audioSeconds);
    std::printf("per frame (ms, mean over %.0f frames):\n", n);
    std::printf("  whole step              %8.2f\n", perFrame(t.decodingLoop));
    std::printf("  code decoder            %8.2f\n", perFrame(t.decodingPredictions));
    std::printf("  multi-code decoder      %8.2f  (predictions %.2f in %.0f calls, sampling %.2f, embedding %.2f)\n",
                perFrame(t.multiCodeDecoder), perFrame(t.multiCodeDecoderPredictions),
                t.totalMultiCodeDecoderPredictions / n, perFrame(t.multiCodeDecoderSampling),
                perFrame(t.multiCodeDecoderEmbedding));
    std::printf("  speech decoder          %8.2f  (overlapped with the next frame from the second frame on)\n",
                perFrame(t.speechDecoder));
    std::printf("  embeddings and sums     %8.2f  (code embed %.2f, text projection %.2f, sums %.2f)\n",
                perFrame(t.codeEmbed + t.textProjection + t.codecHidden), perFrame(t.codeEmbed),
                perFrame(t.textProjection), perFrame(t.codecHidden));
    std::printf("  first-code sampling     %8.2f\n", perFrame(t.decodingSampling));
    std::printf("  cache updates           %8.2f\n", perFrame(t.kvCacheUpdate));
    std::printf("  saved by the overlap    %8.2f\n", perFrame(t.concurrentStepOverlap()));
    std::printf("peak resident memory      %8.0f MiB\n", peakResidentMiB());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "speech-bench: %s\n", error.what());
    return 1;
  }
}
