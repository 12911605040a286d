// Algorithms of generateMultiCodes (array form), with its failure texts:
//   no model                           "MultiCodeDecoder model not loaded"
//   a prompt step without cache columns "MultiCodeDecoder: missing cache updates after prefill step 1"
//   a loop step without cache columns   "MultiCodeDecoder: missing cache updates in generation loop"
//   no "all_logits" to sample head n    "MultiCodeDecoder: missing all_logits tensor on step " + n
//   no previous code to embed          "MultiCodeDecoder: codes array is empty in legacy loop"
#include "speech/components/Qwen3MultiCodeDecoder.h"

#include <cstdint>
#include <optional>

#include "speech/components/EmbedUtilities.h"
#include "speech/components/Qwen3CodeDecoder.h"
#include "speech/components/StepTimer.h"
#include "speech/components/TTSError.h"
#include "speech/hub/ModelUtilities.h"

namespace speech {

using ferrule::ModelUtilities::getModelInputDimension;
using ferrule::ModelUtilities::getModelOutputDimension;
using runtime::ElementType;
using runtime::Float16;

Qwen3MultiCodeDecoder::Qwen3MultiCodeDecoder(int64_t kvCacheEmbedDim, int64_t kvCacheMaxSequenceLength,
                                             int64_t codecVocabSize, int64_t inputEmbedDim)
    : kvCacheEmbedDim_(kvCacheEmbedDim),
      kvCacheMaxSequenceLength_(kvCacheMaxSequenceLength),
      codecVocabSize_(codecVocabSize),
      inputEmbedDim_(inputEmbedDim) {}

void Qwen3MultiCodeDecoder::loadModel(const std::string& location, ComputeUnits computeUnits, bool prewarmMode) {
  // Runs under mutex_, held by loadComponentModel, so the fields are assigned directly and no
  // locking getter may be called. A size the model does not declare keeps its current value, which
  // after a reload may come from the previous model.
  loadComponentModel(location, computeUnits, prewarmMode, [this](const runtime::Model& model) {
    kvCacheEmbedDim_ = getModelOutputDimension(&model, "key_cache_updates", 1).value_or(kvCacheEmbedDim_);
    kvCacheMaxSequenceLength_ =
        getModelInputDimension(&model, "key_padding_mask", 1).value_or(kvCacheMaxSequenceLength_);
    codecVocabSize_ = getModelOutputDimension(&model, "all_logits", 2).value_or(codecVocabSize_);
    inputEmbedDim_ = getModelInputDimension(&model, "input_embeds", 1).value_or(inputEmbedDim_);
  });
}

void Qwen3MultiCodeDecoder::unloadModel() { unloadComponentModel(); }

int64_t Qwen3MultiCodeDecoder::kvCacheEmbedDim() const { return locked(kvCacheEmbedDim_); }
int64_t Qwen3MultiCodeDecoder::kvCacheMaxSequenceLength() const { return locked(kvCacheMaxSequenceLength_); }
int64_t Qwen3MultiCodeDecoder::codecVocabSize() const { return locked(codecVocabSize_); }
int64_t Qwen3MultiCodeDecoder::inputEmbedDim() const { return locked(inputEmbedDim_); }
std::shared_ptr<runtime::State> Qwen3MultiCodeDecoder::makeState() const { return nullptr; }

MultiCodeDecoderOutput Qwen3MultiCodeDecoder::decode(const EmbedInput& inputEmbeds, const KVCache& cache,
                                                     runtime::State* state) const {
  // INT32_MAX is the marker for "no head chosen": decodeForHead then sets no row restriction on
  // the logits.
  return decodeForHead(inputEmbeds, cache, state, INT32_MAX);
}

// Missing outputs are not an error at this level: each is left unset, and generateMultiCodes
// decides which ones the step needed and which text to fail with.
MultiCodeDecoderOutput Qwen3MultiCodeDecoder::decodeForHead(const EmbedInput& inputEmbeds, const KVCache& cache,
                                                            runtime::State* state, int head) const {
  std::shared_ptr<const runtime::Model> loaded = model();
  if (!loaded) throw TTSError::generationFailed("MultiCodeDecoder model not loaded");
  const runtime::MultiArray* embeds = std::get_if<runtime::MultiArray>(&inputEmbeds);
  if (!embeds)
    throw TTSError::generationFailed("MultiCodeDecoder: unsupported embed input type " + typeName(inputEmbeds));
  runtime::FeatureMap inputs{{"input_embeds", *embeds}};
  addCacheInputs(cache, inputs);
  runtime::FeatureMap outputs;
  runtime::PredictionOptions options;
  // Head 3 asks for row {3} and head -1 for an empty list, meaning no logits rows are wanted.
  // Leaving "all_logits" out of readRows is different from giving it an empty list.
  if (head != INT32_MAX) options.readRows["all_logits"] = head >= 0 ? std::vector<int64_t>{head} : std::vector<int64_t>{};
  predict(*loaded, inputs, outputs, options);
  MultiCodeDecoderOutput output;
  if (const runtime::MultiArray* logits = findOutput(outputs, "all_logits")) output.allLogits = *logits;
  if (const runtime::MultiArray* keys = findOutput(outputs, "key_cache_updates")) output.keyCacheUpdates = *keys;
  if (const runtime::MultiArray* values = findOutput(outputs, "value_cache_updates")) output.valueCacheUpdates = *values;
  return output;
}

// For position 2 of 4, the update mask is 0, 1.0 at index 2 and 0 elsewhere, and the padding mask
// is 0, 0, 0, -10000. A position at or past the length marks no update slot and leaves the whole
// padding mask at 0; a negative one also marks no slot but fills the padding mask with -10000.
StepMasks Qwen3MultiCodeDecoder::buildMasks(int64_t position, int64_t sequenceLength) {
  StepMasks masks{runtime::MultiArray({1, sequenceLength}, ElementType::float16),
                  runtime::MultiArray({1, sequenceLength}, ElementType::float16)};
  Float16* update = masks.updateMask.data<Float16>();
  Float16* padding = masks.paddingMask.data<Float16>();
  for (int64_t t = 0; t < sequenceLength; ++t) {
    update[t] = t == position ? runtime::HALF_ONE : 0;
    padding[t] = t <= position ? 0 : runtime::HALF_MINUS_10000;
  }
  return masks;
}

namespace {

// "all_logits" of a step, or the failure naming the head it was wanted for.
const runtime::MultiArray& allLogitsOf(const MultiCodeDecoderOutput& output, int step) {
  // The reference returned points into `output`, so that object must outlive its use. An output of
  // another tensor type fails here just like an absent one.
  const runtime::MultiArray* logits = std::get_if<runtime::MultiArray>(&output.allLogits);
  if (!logits || logits->empty())
    throw TTSError::generationFailed("MultiCodeDecoder: missing all_logits tensor on step " + std::to_string(step));
  return *logits;
}

}  // namespace

// Sixteen steps give fifteen codes: two prompt steps fill the first cache positions, with head 0
// sampled after the second, then fourteen loop steps each embed the latest code and sample the
// next head. The cache and state are local, so nothing carries over between frames or between
// concurrent calls.
MultiCodeGenerationResult Qwen3MultiCodeDecoder::generateMultiCodes(const Embedding& hiddenStates,
                                                                    const Embedding& code0Embed,
                                                                    const MultiCodeEmbedding& multiCodeEmbedder,
                                                                    TokenSampling& sampler,
                                                                    const GenerationOptions& options) const {
  // Checked up front so that no cache is built without a model. Each step fetches the model again,
  // so an unload in mid-frame makes the next step throw.
  if (!model()) throw TTSError::generationFailed("MultiCodeDecoder model not loaded");
  // Read once, so that all the embedder offsets of this frame use the same stride.
  const int64_t vocabulary = codecVocabSize();
  MultiCodeGenerationResult result;
  StepTimer timer(result.timings);

  // Optional so that construction can happen inside the timed block below and still be visible to
  // the later steps.
  std::optional<KVCache> cache;
  std::shared_ptr<runtime::State> state;
  timer.time(&SpeechTimings::decodingKvCaching, [&] {
    cache.emplace(kvCacheEmbedDim(), kvCacheMaxSequenceLength(), isStateful());
    state = makeState();
  });

  // Each step computes only the head sampled after it.
  auto step = [&](const Embedding& input, int head, const char* missingUpdates) {
    // The prediction must finish before the cache is updated: it reads the cache as left by the
    // previous step, and the columns it returns are what the update then adds.
    MultiCodeDecoderOutput output = timer.time(&SpeechTimings::multiCodeDecoderPredictions, [&] {
      return decodeForHead(EmbedUtilities::createEmbedMLArray(input), *cache, state.get(), head);
    });
    // Checked before the update, so a step without both column arrays throws with the cache
    // untouched.
    if (!output.keyCacheUpdates || !output.valueCacheUpdates) throw TTSError::generationFailed(missingUpdates);
    timer.time(&SpeechTimings::decodingKvCaching,
               [&] { cache->update(output.keyCacheUpdates, output.valueCacheUpdates); });
    return output;
  };
  auto sample = [&](const runtime::MultiArray& allLogits, int head) {
    // The head number is passed on unchanged, and it must match the head given to the step that
    // produced these logits, since that was the one row requested.
    return timer.time(&SpeechTimings::multiCodeDecoderSampling,
                      [&] { return sampler.sampleMultiHead(allLogits, head, options.temperature, options.topK); });
  };

  const char* const PREFILL = "MultiCodeDecoder: missing cache updates after prefill step 1";
  // The result is dropped because this step matters for its cache columns alone; head -1 requests
  // no logits.
  step(hiddenStates, -1, PREFILL);
  MultiCodeDecoderOutput output = step(code0Embed, 0, PREFILL);
  result.codes.push_back(sample(allLogitsOf(output, 0), 0));

  // On entry to round k, `codes` holds k + 1 entries and its last came from head k. The round
  // embeds that code and samples head k + 1, so heads 1 to 14 are covered here.
  for (int k = 0; k < 14; ++k) {
    if (result.codes.empty())
      throw TTSError::generationFailed("MultiCodeDecoder: codes array is empty in legacy loop");
    Embedding embedded = timer.time(&SpeechTimings::multiCodeDecoderEmbedding, [&] {
      // The embedder's ids are laid out one codebook after another, so the code is shifted by its
      // head's block: code 5 from head 3 with a vocabulary of 2048 becomes 5 + 3 x 2048 = 6149.
      // The sum is formed in 64 bits and then narrowed to the embedder's int32.
      return multiCodeEmbedder.embed(int32_t(result.codes.back() + int64_t(k) * vocabulary));
    });
    // Collects fourteen embeddings in head order, one fewer than the codes, because the last code
    // ends the loop without being fed back.
    result.offsetCodeEmbeds.push_back(embedded);
    output = step(embedded, k + 1, "MultiCodeDecoder: missing cache updates in generation loop");
    result.codes.push_back(sample(allLogitsOf(output, k + 1), k + 1));
  }
  // Two prompt steps plus fourteen loop steps; reached only when all of them succeeded.
  result.timings.totalMultiCodeDecoderPredictions = 16;
  return result;
}

}  // namespace speech
