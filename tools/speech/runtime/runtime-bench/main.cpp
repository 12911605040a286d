// runtime-bench [--repo DIR | --weights w8|w4] [--runs N] [--position P] [--only speech-decoder]
//
// Loads a full-size model repository (made with random weights, in the
// weight format --weights names, in a temporary folder unless --repo names
// one; --repo takes either format) and reports, per component, the median step
// time over N runs, the weight bytes one step reads, that traffic as a share
// of the machine's measured memory read bandwidth, and the process's peak
// resident memory. TARNWELL_KERNELS and TARNWELL_THREADS apply. --only
// speech-decoder loads and times the speech decoder's frame alone (for
// profiling it without the other components' samples).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/Files.h"
#include "speech/components/EmbedUtilities.h"
#include "speech/components/Qwen3CodeDecoder.h"
#include "speech/components/Qwen3Embedders.h"
#include "speech/components/Qwen3MultiCodeDecoder.h"
#include "speech/components/Qwen3SpeechDecoder.h"
#include "speech/runtime/Kernels.h"
#include "speech/runtime/ThreadPool.h"
#include "tools/speech/runtime/bench-support/BenchSupport.h"
#include "tools/speech/runtime/make-model-repo/ModelRepoGenerator.h"

using namespace speech;
using runtime::ElementType;
using runtime::Float16;
using runtime::MultiArray;
using Clock = std::chrono::steady_clock;
using tools::bytesPerStep;
using tools::measureReadBandwidth;
using tools::Timing;
using tools::timeMedian;

namespace {

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the largest logit and ignores the other arguments, so a timed frame makes the same choices
// for the same logits and draws no random numbers.
class ArgmaxSampler : public TokenSampling {
 public:
  int32_t sampleCodec0(const EmbedTensor& logits, float, int, std::span<const int32_t>, float,
                       std::span<const int32_t>) override {
    return argmax(logitsRow(logits, 0));
  }
  int32_t sampleMultiHead(const EmbedTensor& allLogits, int head, float, int) override {
    return argmax(logitsRow(allLogits, head));
  }
  // The first of equal maxima wins; an empty vector gives 0.
  static int32_t argmax(const std::vector<float>& v) {
    return int32_t(std::max_element(v.begin(), v.end()) - v.begin());
  }
};

// Writes count() half floats one after another from the data pointer, so the array must be float16
// and contiguous. Values are uniform between -spread and spread.
void fillRandom(const MultiArray& array, std::mt19937& random, float spread) {
  std::uniform_real_distribution<float> uniform(-spread, spread);
  Float16* data = array.data<Float16>();
  for (int64_t i = 0; i < array.count(); ++i) data[i] = runtime::toHalf(uniform(random));
}

// A cache filled to `position` with random columns.
void fillCache(KVCache& cache, int64_t position, std::mt19937& random) {
  // One column serves as both key and value, and is refilled before each update.
  MultiArray column({1, cache.cacheDim, 1, 1}, ElementType::float16);
  for (int64_t t = 0; t < position; ++t) {
    fillRandom(column, random, 1.0f);
    cache.update(&column, &column);
  }
}

struct Row {
  std::string name;
  Timing time;
  int64_t bytes;
};

// One speech decoder frame at cache `position` over random history, from the
// same state every run. The state is put back between runs outside the
// timing (copying the 8 MB key and value caches would cost a few ms): the
// frame rewrites the same key and value column, so only the masks, the
// length and the windows need restoring.
Timing timeSpeechDecoderFrame(const Qwen3SpeechDecoder& speechDecoder, int64_t position, int runs,
                              std::mt19937& random) {
  SpeechDecoderCache cache = speechDecoder.makeCache();
  fillCache(cache, position, random);
  fillRandom(cache.hiddenContext, random, 1.0f);
  // Supplies only the length and stackContext when the state is put back. The arrays the frame
  // writes into are saved separately with copy(), so that their old contents survive the run.
  const SpeechDecoderCache start = cache;
  const MultiArray updateMask = cache.kvCacheUpdateMask.copy(), paddingMask = cache.keyPaddingMask.copy();
  const MultiArray hiddenContext = cache.hiddenContext.copy();
  const std::optional<MultiArray> preConvContext =
      cache.preConvContext ? std::optional<MultiArray>(cache.preConvContext->copy()) : std::nullopt;
  std::vector<int32_t> codes(16);
  // Sixteen differing codes, one per codebook, kept below 2048 by the remainder: k = 0 gives 5, k
  // = 7 gives 2182 - 2048 = 134.
  for (int k = 0; k < 16; ++k) codes[size_t(k)] = (k * 311 + 5) % 2048;
  return timeMedian(runs, [&] { speechDecoder.decodeFrame(codes, cache); }, [&] {
    cache.cacheLength = start.cacheLength;
    cache.kvCacheUpdateMask.copyFrom(updateMask);
    cache.keyPaddingMask.copyFrom(paddingMask);
    cache.hiddenContext.copyFrom(hiddenContext);
    if (preConvContext) cache.preConvContext->copyFrom(*preConvContext);
    cache.stackContext = start.stackContext;  // the frame replaces the array, never writes into it
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string repo, weights = "w8";
  // Runs and position are raised to at least 1 when parsed, so text that atoi reads as 0 becomes
  // 1.
  int runs = 15;
  int64_t position = 128;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--repo") repo = argv[i + 1];
    else if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--position") position = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--only") only = argv[i + 1];
    else if (flag == "--weights") weights = argv[i + 1];
  }
  if (weights != "w8" && weights != "w4") {
    std::fprintf(stderr, "runtime-bench: --weights must be w8 or w4\n");
    return 1;
  }
  std::string temporary;
  if (repo.empty()) {
    // The process id keeps two benchmarks running at once out of each other's folder.
    temporary = (std::filesystem::temp_directory_path() / ("runtime-bench-" + std::to_string(getpid()))).string();
    repo = temporary;
    std::printf("making a full-size %s repository in %s ...\n", weights.c_str(), repo.c_str());
    auto start = Clock::now();
    // The fixed seed gives every run the same weights, so timings from different runs compare like
    // with like.
    tools::writeModelRepo(repo, tools::RepoSize::full, 1,
                          weights == "w4" ? tools::RepoWeights::w4 : tools::RepoWeights::w8);
    std::printf("  made in %.1f s\n", seconds(start));
  }
  // The file's text ends in its own newline, which is why the format below has none.
  std::string loadAverage = base::readFile("/proc/loadavg").value_or("?");
  std::printf("kernels: %s, threads: %d, load average before: %s", runtime::kernelLevelName(runtime::kernelLevel()),
              runtime::ThreadPool::shared().threadCount(), loadAverage.c_str());
  // Only the full table prints a share of bandwidth, so a speech-decoder run skips the
  // measurement.
  double bandwidth = only.empty() ? measureReadBandwidth() : 0;
  if (only.empty()) std::printf("measured memory read bandwidth: %.2f GB/s", bandwidth / 1e9);
  std::printf("\n\n");

  const std::string version = "/12hz-0.6b-customvoice/";
  // The variant names passed in below are the same for w8 and w4 repositories; the weight format
  // does not change the path.
  auto folder = [&](const char* component, const char* variant, const char* name) {
    return repo + "/qwen3_tts/" + component + version + variant + "/" + name + ".mlmodelc";
  };
  const std::string textFolder = folder("text_projector", "W8A16", "TextProjector");
  const std::string codeFolder = folder("code_embedder", "W16A16", "CodeEmbedder");
  const std::string multiFolder = folder("multi_code_embedder", "W16A16", "MultiCodeEmbedder");
  const std::string decoderFolder = folder("code_decoder", "W8A16-stateful", "CodeDecoder");
  const std::string multiDecoderFolder = folder("multi_code_decoder", "W8A16", "MultiCodeDecoder");
  const std::string speechFolder = folder("speech_decoder", "W8A16", "SpeechDecoder");

  Qwen3TextProjector projector;
  Qwen3CodeEmbedder codeEmbedder;
  Qwen3MultiCodeEmbedder multiCodeEmbedder;
  Qwen3CodeDecoder codeDecoder;
  Qwen3MultiCodeDecoder multiCodeDecoder;
  Qwen3SpeechDecoder speechDecoder;
  // Generic over the component, since the six classes differ but share loadModel and model(). The
  // shift by 20 turns bytes into whole units of 1,048,576, rounded down.
  auto load = [&](const char* name, auto& component, const std::string& path) {
    auto start = Clock::now();
    component.loadModel(path, ComputeUnits::cpuOnly);
    std::printf("loaded %-18s in %6.3f s (%lld MB of weights)\n", name, seconds(start),
                static_cast<long long>(component.model()->weightBytes() >> 20));
  };
  // One seeded generator feeds all the random inputs in turn, so adding or moving a fill changes
  // the data of those after it.
  std::mt19937 random(3);
  if (only == "speech-decoder") {
    load("SpeechDecoder", speechDecoder, speechFolder);
    Timing frame = timeSpeechDecoderFrame(speechDecoder, position, runs, random);
    std::printf("SpeechDecoder frame (cache %lld): %.3f ms (cpu %.3f ms)\n", static_cast<long long>(position),
                frame.wall * 1e3, frame.cpu * 1e3);
    // `temporary` is empty when --repo was given, so a folder the user named is never deleted.
    if (!temporary.empty()) std::filesystem::remove_all(temporary);
    return 0;
  }
  load("TextProjector", projector, textFolder);
  load("CodeEmbedder", codeEmbedder, codeFolder);
  load("MultiCodeEmbedder", multiCodeEmbedder, multiFolder);
  load("CodeDecoder", codeDecoder, decoderFolder);
  load("MultiCodeDecoder", multiCodeDecoder, multiDecoderFolder);
  load("SpeechDecoder", speechDecoder, speechFolder);
  std::printf("\n");

  // The order of the rows is fixed: the sum for one frame below picks them by index. Add new rows
  // at the end, or adjust those indices.
  std::vector<Row> rows;
  rows.push_back({"TextProjector (one token)", timeMedian(runs, [&] { projector.project(9707); }),
                  bytesPerStep(textFolder, 1)});
  rows.push_back({"CodeEmbedder (one id)", timeMedian(runs, [&] { codeEmbedder.embed(1234); }),
                  bytesPerStep(codeFolder, 1)});
  rows.push_back({"MultiCodeEmbedder (one id)", timeMedian(runs, [&] { multiCodeEmbedder.embed(5 * 2048 + 7); }),
                  bytesPerStep(multiFolder, 1)});

  KVCache decoderCache(codeDecoder.kvCacheEmbedDim(), codeDecoder.kvCacheMaxSequenceLength(), false);
  fillCache(decoderCache, position, random);
  MultiArray embeds({1, codeDecoder.embedSize(), 1, 1}, ElementType::float16);
  fillRandom(embeds, random, 0.5f);
  // Keys and values (2), cacheDim numbers per column, the filled columns plus the new one, 2 bytes
  // per float16. At position 128 that is 2 * 129 * 2 = 516 bytes for each unit of cacheDim.
  int64_t cacheBytes = 2 * decoderCache.cacheDim * (position + 1) * 2;
  // Outlives the timed lambda because the multi-code frame below starts from the hidden states of
  // the last step.
  CodeDecoderOutput lastOutput;
  rows.push_back({"CodeDecoder step (cache " + std::to_string(position) + ")",
                  timeMedian(runs, [&] { lastOutput = codeDecoder.decode(embeds, decoderCache); }),
                  bytesPerStep(decoderFolder, 0) + cacheBytes});

  KVCache multiCache(multiCodeDecoder.kvCacheEmbedDim(), multiCodeDecoder.kvCacheMaxSequenceLength(), false);
  // Eight filled columns put the single step halfway through a frame of sixteen.
  fillCache(multiCache, 8, random);
  MultiArray multiEmbeds({1, multiCodeDecoder.inputEmbedDim(), 1, 1}, ElementType::float16);
  fillRandom(multiEmbeds, random, 0.5f);
  int64_t multiStepBytes = bytesPerStep(multiDecoderFolder, 0);
  rows.push_back({"MultiCodeDecoder step", timeMedian(runs, [&] { multiCodeDecoder.decode(multiEmbeds, multiCache); }),
                  multiStepBytes});

  ArgmaxSampler sampler;
  GenerationOptions options;
  options.temperature = 0;
  Embedding hidden = std::get<Embedding>(lastOutput.hiddenStates);
  Embedding code0 = codeEmbedder.embed(100);
  // A frame costs many steps, so it gets a third of the runs but at least three: 15 runs give 5, 6
  // runs give 3.
  rows.push_back({"MultiCodeDecoder frame (16 steps)",
                  timeMedian(std::max(3, runs / 3),
                             [&] { multiCodeDecoder.generateMultiCodes(hidden, code0, multiCodeEmbedder, sampler, options); }),
                  // sixteen steps computing fifteen heads in all
                  16 * bytesPerStep(multiDecoderFolder, 0, 15.0 / 16.0) + 14 * bytesPerStep(multiFolder, 1)});

  rows.push_back({"SpeechDecoder frame (cache " + std::to_string(position) + ")",
                  timeSpeechDecoderFrame(speechDecoder, position, std::max(3, runs / 3), random),
                  bytesPerStep(speechFolder, 1)});

  // A voice's prompt from an empty cache, one position at a time as before
  // and in one pass; the cache is made afresh in both.
  const int64_t promptLength = 9;
  // Each entry is built from the current contents of `embeds`, which the next turn overwrites.
  std::vector<Embedding> prompt;
  for (int64_t p = 0; p < promptLength; ++p) {
    fillRandom(embeds, random, 0.5f);
    prompt.emplace_back(embeds.data<Float16>(), embeds.data<Float16>() + embeds.count());
  }
  // Making the cache is part of the timed call, so both prompt rows carry that cost and their
  // difference comes from the decoding.
  auto prefill = [&](bool onePass) {
    KVCache cache(codeDecoder.kvCacheEmbedDim(), codeDecoder.kvCacheMaxSequenceLength(), false);
    if (onePass) {
      codeDecoder.decodeAll(prompt, cache);
    } else {
      // The qualified name bypasses virtual dispatch and runs the base class's decodeAll, the
      // one-position-at-a-time path, on the same decoder and weights.
      codeDecoder.CodeDecoding::decodeAll(prompt, cache);
    }
  };
  const int prefillRuns = std::max(3, runs / 3);
  // Nine separate steps are charged for nine reads of the weights, the single pass below for one.
  rows.push_back({"CodeDecoder prompt of 9, one by one", timeMedian(prefillRuns, [&] { prefill(false); }),
                  promptLength * bytesPerStep(decoderFolder, 0)});
  rows.push_back({"CodeDecoder prompt of 9, one pass", timeMedian(prefillRuns, [&] { prefill(true); }),
                  bytesPerStep(decoderFolder, 0)});

  std::printf("%-36s %10s %9s %12s %9s %13s\n", "component", "step (ms)", "cpu (ms)", "bytes/step", "GB/s",
              "of bandwidth");
  for (const Row& row : rows) {
    // Weight traffic over the median wall time. A step reading 100 MB in 10 ms runs at 10 GB/s,
    // which is 50% of a measured bandwidth of 20 GB/s.
    double rate = double(row.bytes) / row.time.wall;
    std::printf("%-36s %10.3f %9.3f %11.1fM %9.2f %12.1f%%\n", row.name.c_str(), row.time.wall * 1e3,
                row.time.cpu * 1e3, double(row.bytes) / 1e6, rate / 1e9, 100.0 * rate / bandwidth);
  }
  // Rows 3, 5 and 6 are the code decoder step, the multi-code frame and the speech decoder frame;
  // rows 0 to 2 are the embedders, with the code embedder counted twice to make four embeddings.
  // Row 4, the single multi-code step, is left out because row 5 already contains such steps, and
  // the prompt rows because a prompt is not decoded for every frame. A result below 80 ms is
  // faster than real time.
  double frame = rows[3].time.wall + rows[5].time.wall + rows[6].time.wall + rows[0].time.wall +
                 2 * rows[1].time.wall + rows[2].time.wall;
  std::printf("\none frame (code decoder step + multi-code frame + speech decoder frame + 4 embeddings): %.1f ms "
              "for 80 ms of audio\n", frame * 1e3);
  // Linux gives ru_maxrss in units of 1024 bytes, hence the single division. The peak covers the
  // whole life of the process, including the making of a temporary repository; pass --repo to keep
  // that out of the figure.
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.0f MB\n", double(usage.ru_maxrss) / 1024.0);
  if (!temporary.empty()) std::filesystem::remove_all(temporary);
  return 0;
}
