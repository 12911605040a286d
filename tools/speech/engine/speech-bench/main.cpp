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
// per frame split by component, and the peak resident memory; then, in the
// same run, each component's work alone (a code decoder step, a multi-code
// frame, a speech decoder frame), their sum against the pipeline's step, and
// the machine's read bandwidth with the code decoder's and the multi-code
// decoder's share of it.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Files.h"
#include "speech/components/EmbedUtilities.h"
#include "speech/components/KVCache.h"
#include "speech/components/SpeechDecoderCache.h"
#include "speech/engine/Sonorant.h"
#include "speech/generation/GreedyTokenSampler.h"
#include "speech/generation/Qwen3TTSConstants.h"
#include "speech/generation/SpeechGenerating.h"
#include "speech/generation/TTSPromptCache.h"
#include "speech/runtime/ThreadPool.h"
#include "speech/tokenizer/Tokenizer.h"
#include "tools/speech/runtime/bench-support/BenchSupport.h"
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

// Each component's work of one frame, alone: the code decoder at the end of
// the prompt, a multi-code frame from its hidden state, speech decoder frames
// one after another from an empty cache.
struct Alone {
  tools::Timing codeStep, multiFrame, speechFrame;
};

Alone measureAlone(speech::Sonorant& engine, const speech::TTSPromptCache& prompt, uint64_t seed) {
  using namespace speech;
  constexpr int RUNS = 7;
  Alone alone{};
  KVCache cache(engine.codeDecoder->kvCacheEmbedDim(), engine.codeDecoder->kvCacheMaxSequenceLength(), false);
  cache.restore(prompt.kvSnapshot);
  const Embedding code0 = engine.codeEmbedder->embed(100);
  const runtime::MultiArray input = EmbedUtilities::createEmbedMLArray(code0);
  CodeDecoderOutput output;
  alone.codeStep = tools::timeMedian(RUNS, [&] { output = engine.codeDecoder->decode(input, cache, nullptr); });
  const Embedding hidden = std::get<Embedding>(output.hiddenStates);
  NoEndSampler sampler(seed);
  GenerationOptions options;
  alone.multiFrame = tools::timeMedian(RUNS, [&] {
    engine.multiCodeDecoder->generateMultiCodes(hidden, code0, *engine.multiCodeEmbedder, sampler, options);
  });
  const SpeechDecoding& decoder = *engine.speechDecoder;
  // The decoder's own cache: with every window and history its model takes.
  SpeechDecoderCache speechCache = decoder.makeCache();
  std::vector<int32_t> codes(16);
  for (int k = 0; k < 16; ++k) codes[size_t(k)] = (k * 311 + 5) % 2048;
  alone.speechFrame = tools::timeMedian(RUNS, [&] { decoder.decodeFrameAsync(codes, speechCache); });
  return alone;
}

void printAlone(const speech::SonorantConfig& config, const Alone& alone, double pipelineStepMs,
                double pipelineCpuMs) {
  const double bandwidth = tools::measureReadBandwidth();
  const std::string codeFolder = config.modelURL("code_decoder", config.codeDecoderVariant).value_or("");
  const std::string multiFolder = config.modelURL("multi_code_decoder", config.multiCodeDecoderVariant).value_or("");
  const double sum = (alone.codeStep.wall + alone.multiFrame.wall + alone.speechFrame.wall) * 1000.0;
  std::printf("alone, in the same run (ms, median; cpu ms of all threads):\n");
  auto line = [&](const char* name, const tools::Timing& time, const std::string& folder, double steps, double heads) {
    std::printf("  %-22s %8.2f  cpu %7.2f", name, time.wall * 1000.0, time.cpu * 1000.0);
    if (!folder.empty() && base::isFolder(folder)) {
      // A multi-code frame computes fifteen heads over its sixteen steps.
      const double bytes = steps * double(tools::bytesPerStep(folder, 0, heads));
      const double rate = bytes / time.wall;
      std::printf("  %7.1f MB, %6.2f GB/s = %5.1f %% of the read bandwidth", bytes / 1e6, rate / 1e9,
                  100.0 * rate / bandwidth);
    }
    std::printf("\n");
  };
  line("code decoder step", alone.codeStep, codeFolder, 1, 15);
  line("multi-code frame", alone.multiFrame, multiFolder, 16, 15.0 / 16.0);
  line("speech decoder frame", alone.speechFrame, "", 0, 0);
  const double cpuSum = (alone.codeStep.cpu + alone.multiFrame.cpu + alone.speechFrame.cpu) * 1000.0;
  std::printf("  sum                    %8.2f  cpu %7.2f  (the pipeline's step: %.2f, %.2f x; its cpu: %.2f, %.2f x)\n",
              sum, cpuSum, pipelineStepMs, pipelineStepMs / sum, pipelineCpuMs, pipelineCpuMs / cpuSum);
  std::printf("read bandwidth, same run, %d threads: %.2f GB/s\n", speech::runtime::ThreadPool::shared().threadCount(),
              bandwidth / 1e9);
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
    const double cpuStart = tools::processCpu();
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
    const double cpu = tools::processCpu() - cpuStart;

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
    std::printf("  CPU of all threads      %8.2f  (the whole run's, prefill included)\n", perFrame(cpu));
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
    // Before the measurements alone, whose bandwidth buffer would count.
    const double peak = peakResidentMiB();
    printAlone(*config, measureAlone(engine, *cache, seed), perFrame(t.decodingLoop), perFrame(cpu));
    std::printf("peak resident memory      %8.0f MiB (the pipeline)\n", peak);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "speech-bench: %s\n", error.what());
    return 1;
  }
}
