// The six Qwen3 components over a tiny generated repository.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/components/EmbedUtilities.h"
#include "speech/components/Qwen3CodeDecoder.h"
#include "speech/components/Qwen3Embedders.h"
#include "speech/components/Qwen3MultiCodeDecoder.h"
#include "speech/components/Qwen3SpeechDecoder.h"
#include "speech/components/TTSError.h"
#include "tests/support/TempFolder.h"
#include "tools/speech/runtime/make-model-repo/ModelRepoGenerator.h"

using test_support::TempFolder;
using namespace speech;
using runtime::ElementType;
using runtime::FeatureMap;
using runtime::Float16;
using runtime::MultiArray;

namespace {

// Shares one generated model repository among the tests of the suite. The members are static
// because GoogleTest builds a new fixture object for each test, while the repository is written
// once before the first of them and deleted after the last.
class Components : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TempFolder;
    // The folders keep the order in which the generator returns its models, and the tests pick
    // their model by that index.
    for (const auto& model : tools::writeModelRepo(temp_->path() + "/repo", tools::RepoSize::tiny, 21))
      folders_.push_back(model.folder);
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
    // Emptied so that a repeated run of the suite fills the list from index 0 again instead of
    // appending to folders that are gone.
    folders_.clear();
  }
  // text projector, code embedder, multi-code embedder, code decoder,
  // multi-code decoder, speech decoder
  static const std::string& folder(size_t index) { return folders_[index]; }

  static TempFolder* temp_;
  static std::vector<std::string> folders_;
};
TempFolder* Components::temp_ = nullptr;
std::vector<std::string> Components::folders_;

// The description of a generation failure.
template <typename Call>
std::string failure(Call call) {
  // Only a TTSError is turned into text. Another exception passes through and fails the test, and
  // a call that throws nothing gives a text that matches none of the expected messages.
  try {
    call();
  } catch (const TTSError& error) {
    return error.what();
  }
  return "(no TTSError)";
}

// Stands in for the model's prediction: runs the real one, then lets the test
// look at the inputs and change the outputs.
template <typename Component>
class Intercepted : public Component {
 public:
  using Component::Component;
  // Gets the number of earlier predictions as `call`, so the first one sees 0. An empty hook
  // leaves the outputs as they are.
  std::function<void(const FeatureMap& inputs, FeatureMap& outputs, int call)> hook;
  // Mutable because predict() is const. Nothing here resets it, so a test that compares call
  // numbers over several runs has to do so itself.
  mutable int calls = 0;

 protected:
  void predict(const runtime::Model& model, const FeatureMap& inputs, FeatureMap& outputs,
               const runtime::PredictionOptions& options) const override {
    // The real prediction comes first, so that what the hook erases or replaces is what the
    // component then reads. If it throws, the hook is not run and the call is not counted.
    Component::predict(model, inputs, outputs, options);
    if (hook) hook(inputs, outputs, calls);
    ++calls;
  }
};

// Greedy choice from one head: the index of the maximum logit (the lowest
// among equals); records the heads it was asked for.
class GreedyTestSampler : public TokenSampling {
 public:
  std::vector<int> heads;
  // Ignores temperature, top-k and the token lists: the choice depends on the logits alone, which
  // makes it repeatable.
  int32_t sampleCodec0(const EmbedTensor& logits, float, int, std::span<const int32_t>, float,
                       std::span<const int32_t>) override {
    return argmax(logitsRow(logits, 0));
  }
  int32_t sampleMultiHead(const EmbedTensor& allLogits, int headIndex, float, int) override {
    heads.push_back(headIndex);
    return argmax(logitsRow(allLogits, headIndex));
  }
  static int32_t argmax(const std::vector<float>& values) {
    // max_element returns the first of equal maxima, so {1, 3, 3} gives 1.
    return int32_t(std::max_element(values.begin(), values.end()) - values.begin());
  }
};

// Records the ids it embeds.
class RecordingEmbedder : public Qwen3MultiCodeEmbedder {
 public:
  // Mutable because embed() is const; the ids stay in the order of the calls.
  mutable std::vector<int32_t> ids;
  Embedding embed(int32_t tokenId) const override {
    ids.push_back(tokenId);
    return Qwen3MultiCodeEmbedder::embed(tokenId);
  }
};

Embedding pattern(int64_t width, float scale) {
  Embedding embedding(static_cast<size_t>(width));
  for (int64_t i = 0; i < width; ++i) embedding[size_t(i)] = runtime::toHalf(scale * float((i * 37) % 11 - 5) / 5);
  return embedding;
}

// Checks each embedder in three states: before loading, against its own model called directly,
// and, for the code embedder, after unloading.
TEST_F(Components, EmbeddersGiveTheModelsRowsAndTheirErrors) {
  Qwen3TextProjector projector;
  Qwen3CodeEmbedder codes;
  Qwen3MultiCodeEmbedder multiCodes;
  EXPECT_EQ(failure([&] { projector.project(1); }), "Generation failed: TextProjector model not loaded");
  EXPECT_EQ(failure([&] { codes.embed(1); }), "Generation failed: CodeEmbedder model not loaded");
  EXPECT_EQ(failure([&] { multiCodes.embed(1); }), "Generation failed: MultiCodeEmbedder model not loaded");

  projector.loadModel(folder(0), ComputeUnits::cpuOnly);
  codes.loadModel(folder(1), ComputeUnits::cpuOnly);
  multiCodes.loadModel(folder(2), ComputeUnits::cpuOnly);
  // Holds the component through its base class for the direct prediction, and the call by its own
  // name, since project() and embed() differ.
  struct Case {
    const Qwen3TokenEmbedder* component;
    std::function<Embedding()> call;
    int32_t id;
  };
  // The multi-code id is code 5 shifted by 14 tables of 2048 entries: 5 + 28672 = 28677.
  for (auto [model, call, id] : {Case{&projector, [&] { return projector.project(151671); }, 151671},
                                 Case{&codes, [&] { return codes.embed(2150); }, 2150},
                                 Case{&multiCodes, [&] { return multiCodes.embed(5 + 14 * 2048); }, 5 + 14 * 2048}}) {
    const int32_t ids[] = {id};
    // Goes around the component straight to its model, so that the comparison shows the component
    // adds or loses nothing on the way.
    MultiArray direct = model->model()->predict({{"input_ids", EmbedUtilities::makeInt32Array(ids)}}).at("input_embeds");
    EXPECT_EQ(call(), EmbedUtilities::extractEmbed(direct)) << id;
    EXPECT_EQ(call().size(), 64u);
  }
  // A runtime error (an id outside the table) passes through unchanged.
  try {
    // The first id past the table, whose last one is 3071.
    codes.embed(3072);
    // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const runtime::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "input_ids value 3072 is outside the table (0 to 3071)");
  }
  codes.unloadModel();
  EXPECT_EQ(failure([&] { codes.embed(1); }), "Generation failed: CodeEmbedder model not loaded");
}

TEST_F(Components, EmbeddersReadStridedOutputsAndReportMissingOnes) {
  Intercepted<Qwen3CodeEmbedder> embedder;
  embedder.loadModel(folder(1), ComputeUnits::cpuOnly);
  // The same values laid out with stride 2 along dimension 1.
  std::vector<Float16> buffer(128, 0x7777);
  embedder.hook = [&](const FeatureMap&, FeatureMap& outputs, int) {
    const MultiArray& plain = outputs.at("input_embeds");
    // Value i moves to slot 2 * i, so value 3 lands in slot 6 and slot 7 keeps the filler.
    for (int i = 0; i < 64; ++i) buffer[size_t(2 * i)] = plain.data<Float16>()[i];
    outputs["input_embeds"] = MultiArray::wrap(buffer.data(), {1, 64, 1, 1}, ElementType::float16, {128, 2, 1, 1});
  };
  Embedding strided = embedder.embed(7);
  // Without the hook the second call reads the model's own dense output, which is the expected
  // value.
  embedder.hook = {};
  EXPECT_EQ(strided, embedder.embed(7));

  embedder.hook = [](const FeatureMap&, FeatureMap& outputs, int) { outputs.erase("input_embeds"); };
  EXPECT_EQ(failure([&] { embedder.embed(7); }), "Generation failed: CodeEmbedder: missing input_embeds output");
  Intercepted<Qwen3TextProjector> projector;
  projector.loadModel(folder(0), ComputeUnits::cpuOnly);
  // The hook only erases input_embeds, an output name the three embedders share, so one hook
  // serves them all.
  projector.hook = embedder.hook;
  EXPECT_EQ(failure([&] { projector.project(7); }), "Generation failed: TextProjector: missing input_embeds output");
  Intercepted<Qwen3MultiCodeEmbedder> multi;
  multi.loadModel(folder(2), ComputeUnits::cpuOnly);
  multi.hook = embedder.hook;
  EXPECT_EQ(failure([&] { multi.embed(7); }), "Generation failed: MultiCodeEmbedder: missing input_embeds output");
}

TEST_F(Components, CodeDecoderReadsItsSizesAndDecodesOneStep) {
  Qwen3CodeDecoder decoder;
  // Before a model is loaded the sizes are defaults; the values after loading come from the tiny
  // model and differ from them.
  EXPECT_EQ(decoder.embedSize(), 1024);
  decoder.loadModel(folder(3), ComputeUnits::cpuAndNeuralEngine, true);  // prewarm: nothing kept
  EXPECT_FALSE(decoder.model());
  // Still the default: prewarming leaves no model behind from which a size could be read.
  EXPECT_EQ(decoder.kvCacheEmbedDim(), 28672);
  decoder.loadModel(folder(3), ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(decoder.kvCacheEmbedDim(), 64);
  EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), 256);
  EXPECT_EQ(decoder.embedSize(), 64);
  EXPECT_FALSE(decoder.isStateful());
  EXPECT_EQ(decoder.makeState(), nullptr);

  KVCache cache(decoder.kvCacheEmbedDim(), decoder.kvCacheMaxSequenceLength(), decoder.isStateful());
  // Taken before the step, to show that decode() only returns the new columns and does not write
  // them into the cache.
  KVCacheSnapshot before = cache.snapshot();
  MultiArray input = EmbedUtilities::createEmbedMLArray(pattern(64, 1));
  CodeDecoderOutput output = decoder.decode(input, cache);
  EXPECT_EQ(cache.snapshot(), before);  // the caller applies the columns
  ASSERT_TRUE(std::holds_alternative<MultiArray>(output.logits));
  EXPECT_EQ(std::get<MultiArray>(output.logits).shape(), (runtime::Shape{1, 1, 3072}));
  ASSERT_TRUE(std::holds_alternative<Embedding>(output.hiddenStates));
  EXPECT_EQ(std::get<Embedding>(output.hiddenStates).size(), 64u);
  ASSERT_TRUE(output.keyCacheUpdates && output.valueCacheUpdates);
  EXPECT_EQ(output.internalCacheUpdateTime, 0);

  // The same step straight through the model.
  FeatureMap inputs{{"input_embeds", input}};
  // Has to come before cache.update below: the direct prediction must see the same empty cache as
  // decode() did, or the hidden states would differ.
  addCacheInputs(cache, inputs);
  FeatureMap direct = decoder.model()->predict(inputs);
  EXPECT_EQ(std::get<Embedding>(output.hiddenStates), EmbedUtilities::extractEmbed(direct.at("hidden_states")));
  cache.update(output.keyCacheUpdates, output.valueCacheUpdates);
  EXPECT_EQ(cache.cacheLength, 1);

  // An Embedding is a plain array, while this decoder takes a MultiArray; the error names the type
  // it was given.
  EXPECT_EQ(failure([&] { decoder.decode(pattern(64, 1), cache); }),
            "Generation failed: CodeDecoder: unsupported embed input type Array<Float16>");
  decoder.unloadModel();
  EXPECT_EQ(failure([&] { decoder.decode(input, cache); }), "Generation failed: CodeDecoder model not loaded");
}

TEST_F(Components, CodeDecoderReportsMissingOutputs) {
  Intercepted<Qwen3CodeDecoder> decoder;
  decoder.loadModel(folder(3), ComputeUnits::cpuOnly);
  KVCache cache(decoder.kvCacheEmbedDim(), decoder.kvCacheMaxSequenceLength(), false);
  MultiArray input = EmbedUtilities::createEmbedMLArray(pattern(64, 1));
  // The two cache updates share one message and so do logits and hidden_states, so a missing array
  // is reported by its pair, not by its own name.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"key_cache_updates", "Generation failed: CodeDecoder: missing key/value cache update arrays"},
      {"value_cache_updates", "Generation failed: CodeDecoder: missing key/value cache update arrays"},
      {"logits", "Generation failed: CodeDecoder: missing logits or hidden_states array"},
      {"hidden_states", "Generation failed: CodeDecoder: missing logits or hidden_states array"},
  };
  for (const auto& [dropped, message] : cases) {
    // A copy for the hook to own, so that it does not depend on the loop's variables.
    std::string name = dropped;
    decoder.hook = [name](const FeatureMap&, FeatureMap& outputs, int) { outputs.erase(name); };
    EXPECT_EQ(failure([&] { decoder.decode(input, cache); }), message) << dropped;
  }
  // None of the failed steps moved the cache on.
  EXPECT_EQ(cache.cacheLength, 0);
}

// A prompt decoded in one pass leaves the cache and gives the last output as
// decoding it position by position does, bit for bit; where the cache has
// no room for a pass, positions go one by one and still agree.
TEST_F(Components, CodeDecoderPromptInOnePassMatchesPositionByPosition) {
  Qwen3CodeDecoder decoder;
  decoder.loadModel(folder(3), ComputeUnits::cpuOnly);
  const int64_t maxSeq = decoder.kvCacheMaxSequenceLength();
  struct Case {
    int64_t before, steps;
  };
  // From an empty cache, from one with two positions, and over its end: with 256 positions the
  // last case starts at 253 and asks for 4, one more than fit.
  for (const Case& c : {Case{0, 7}, Case{2, 3}, Case{maxSeq - 3, 4}}) {
    std::vector<Embedding> prompt;
    // Each position gets its own scale (0.3, 0.4, 0.5 and so on), so that swapped or repeated
    // positions would change the result.
    for (int64_t s = 0; s < c.steps; ++s) prompt.push_back(pattern(64, 0.3f + 0.1f * float(s)));
    KVCache passCache(decoder.kvCacheEmbedDim(), maxSeq, false), oneCache(decoder.kvCacheEmbedDim(), maxSeq, false);
    // Both caches get the same earlier steps, so that a later difference can only come from the
    // way the prompt is decoded.
    for (KVCache* cache : {&passCache, &oneCache}) {
      for (int64_t p = 0; p < c.before; ++p) {
        CodeDecoderOutput output = decoder.decode(EmbedUtilities::createEmbedMLArray(pattern(64, 0.7f)), *cache);
        cache->update(output.keyCacheUpdates, output.valueCacheUpdates);
      }
    }
    CodeDecoderOutput pass = decoder.decodeAll(prompt, passCache);
    // The qualified name skips the decoder's own override and runs the base class's version, which
    // goes position by position.
    CodeDecoderOutput one = decoder.CodeDecoding::decodeAll(prompt, oneCache);
    const std::string what = std::to_string(c.steps) + " after " + std::to_string(c.before);
    EXPECT_EQ(passCache.snapshot(), oneCache.snapshot()) << what;
    EXPECT_EQ(std::get<Embedding>(pass.hiddenStates), std::get<Embedding>(one.hiddenStates)) << what;
    const MultiArray& passLogits = std::get<MultiArray>(pass.logits);
    const MultiArray& oneLogits = std::get<MultiArray>(one.logits);
    // Has to hold before the comparison below, since std::equal takes the length from the first
    // range alone and would read past a shorter second one.
    ASSERT_EQ(passLogits.shape(), oneLogits.shape()) << what;
    EXPECT_TRUE(std::equal(passLogits.data<Float16>(), passLogits.data<Float16>() + passLogits.count(),
                           oneLogits.data<Float16>()))
        << what;
    // The last position's columns are still to apply, as one by one.
    passCache.update(pass.keyCacheUpdates, pass.valueCacheUpdates);
    oneCache.update(one.keyCacheUpdates, one.valueCacheUpdates);
    EXPECT_EQ(passCache.snapshot(), oneCache.snapshot()) << what;
    // The length counts the positions decoded, also past the end: 253 + 4 gives 257 in the last
    // case.
    EXPECT_EQ(passCache.cacheLength, c.before + c.steps) << what;
  }
}

TEST_F(Components, LoadErrorsOfTheRuntimePassThrough) {
  Qwen3CodeDecoder decoder;
  std::string missing = temp_->path() + "/Nothing.mlmodelc";
  try {
    decoder.loadModel(missing, ComputeUnits::all);
    ADD_FAILURE() << "no error";
  } catch (const runtime::RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not open " + missing);
  }
  // A failed load leaves the decoder without a model, as if it had never been called.
  EXPECT_FALSE(decoder.model());
}

TEST_F(Components, BuildMasksOpensPositionsUpToTheStep) {
  // Float16 values are compared as raw bits here; 0x3C00 is 1.0 in half precision.
  const Float16 ONE = 0x3C00, CLOSED = 0xF0E2;
  struct Case {
    int64_t position;
    std::vector<Float16> update;
    std::vector<Float16> padding;
  };
  // The update mask marks the one column to write, the padding mask opens the columns up to it.
  // Position 2 of 4 gives a one at index 2 and leaves only index 3 closed. Positions 4 and 9 lie
  // past the end: no column is marked and nothing is closed.
  const std::vector<Case> cases = {
      {0, {ONE, 0, 0, 0}, {0, CLOSED, CLOSED, CLOSED}},
      {2, {0, 0, ONE, 0}, {0, 0, 0, CLOSED}},
      {3, {0, 0, 0, ONE}, {0, 0, 0, 0}},
      {4, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {9, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    StepMasks masks = Qwen3MultiCodeDecoder::buildMasks(c.position, 4);
    const Float16* update = masks.updateMask.data<Float16>();
    const Float16* padding = masks.paddingMask.data<Float16>();
    EXPECT_EQ(std::vector<Float16>(update, update + 4), c.update) << c.position;
    EXPECT_EQ(std::vector<Float16>(padding, padding + 4), c.padding) << c.position;
  }
}

// Generates the codes of one frame and checks them twice: by the calls the sampler and the
// embedder recorded, and by replaying the same inputs through single decode steps.
TEST_F(Components, MultiCodesAreEachHeadsGreedyChoice) {
  Qwen3MultiCodeDecoder decoder;
  decoder.loadModel(folder(4), ComputeUnits::cpuOnly);
  EXPECT_EQ(decoder.kvCacheEmbedDim(), 64);
  EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), 64);
  EXPECT_EQ(decoder.codecVocabSize(), 2048);
  EXPECT_EQ(decoder.inputEmbedDim(), 64);
  RecordingEmbedder embedder;
  embedder.loadModel(folder(2), ComputeUnits::cpuOnly);
  GreedyTestSampler sampler;
  GenerationOptions options;
  options.temperature = 0;
  Embedding hidden = pattern(64, 1.5f), code0 = pattern(64, -0.7f);
  MultiCodeGenerationResult result = decoder.generateMultiCodes(hidden, code0, embedder, sampler, options);

  ASSERT_EQ(result.codes.size(), 15u);
  for (int32_t code : result.codes) EXPECT_TRUE(code >= 0 && code < 2048) << code;
  std::vector<int> heads(15);
  for (int i = 0; i < 15; ++i) heads[size_t(i)] = i;
  EXPECT_EQ(sampler.heads, heads);
  // Each code is shifted into its head's own range before it is embedded: code 10 of head 3
  // becomes 10 + 3 * 2048 = 6154. Only 14 of the 15 codes are embedded, because no step follows
  // the last one.
  std::vector<int32_t> expectedIds;
  for (int k = 0; k < 14; ++k) expectedIds.push_back(result.codes[size_t(k)] + k * 2048);
  EXPECT_EQ(embedder.ids, expectedIds);
  ASSERT_EQ(result.offsetCodeEmbeds.size(), 14u);
  // The qualified call goes past the recording override, so the check adds nothing to the ids.
  EXPECT_EQ(result.offsetCodeEmbeds[3], embedder.Qwen3MultiCodeEmbedder::embed(expectedIds[3]));
  // One prediction for the hidden state, one for code 0 and one for each of the 14 embedded codes.
  EXPECT_EQ(result.timings.totalMultiCodeDecoderPredictions, 16);
  EXPECT_GT(result.timings.multiCodeDecoderPredictions, 0);
  EXPECT_EQ(result.timings.decodingPredictions, 0);

  // Replayed step by step: each code is the maximum of its head.
  KVCache cache(64, 64, false);
  std::vector<Embedding> inputs = {hidden, code0};
  for (const Embedding& e : result.offsetCodeEmbeds) inputs.push_back(e);
  std::vector<int32_t> replayed;
  for (size_t step = 0; step < inputs.size(); ++step) {
    MultiCodeDecoderOutput output = decoder.decode(EmbedUtilities::createEmbedMLArray(inputs[step]), cache);
    cache.update(output.keyCacheUpdates, output.valueCacheUpdates);
    // Step 0 only feeds the hidden state and gives no code. Step 1 gives the code of head 0, and
    // step 15 that of head 14.
    if (step >= 1) replayed.push_back(GreedyTestSampler::argmax(logitsRow(output.allLogits, int64_t(step - 1))));
  }
  EXPECT_EQ(replayed, result.codes);

  // Runs again to the same codes.
  GreedyTestSampler again;
  EXPECT_EQ(decoder.generateMultiCodes(hidden, code0, embedder, again, options).codes, result.codes);
}

TEST_F(Components, MultiCodeDecoderReportsMissingOutputsByStep) {
  Intercepted<Qwen3MultiCodeDecoder> decoder;
  decoder.loadModel(folder(4), ComputeUnits::cpuOnly);
  Qwen3MultiCodeEmbedder embedder;
  embedder.loadModel(folder(2), ComputeUnits::cpuOnly);
  GreedyTestSampler sampler;
  GenerationOptions options;
  options.temperature = 0;
  auto run = [&] { decoder.generateMultiCodes(pattern(64, 1), pattern(64, 2), embedder, sampler, options); };
  struct Case {
    // The output is missing from this prediction on, not just in it.
    std::string output;
    int fromCall;
    const char* message;
  };
  // Predictions 0 and 1 are the prefill, and prediction 1 already gives the logits of step 0; so
  // logits missing from call 5 are reported on step 4. Cache updates missing from call 0 or from
  // call 1 give the same prefill message, and from call 2 that of the loop.
  const std::vector<Case> cases = {
      {"all_logits", 0, "Generation failed: MultiCodeDecoder: missing all_logits tensor on step 0"},
      {"all_logits", 5, "Generation failed: MultiCodeDecoder: missing all_logits tensor on step 4"},
      {"key_cache_updates", 0, "Generation failed: MultiCodeDecoder: missing cache updates after prefill step 1"},
      {"value_cache_updates", 1, "Generation failed: MultiCodeDecoder: missing cache updates after prefill step 1"},
      {"key_cache_updates", 2, "Generation failed: MultiCodeDecoder: missing cache updates in generation loop"},
  };
  for (const Case& c : cases) {
    // The counter runs on through the cases; without the reset a later case would lose its output
    // from the first prediction.
    decoder.calls = 0;
    decoder.hook = [c](const FeatureMap&, FeatureMap& outputs, int call) {
      if (call >= c.fromCall) outputs.erase(c.output);
    };
    EXPECT_EQ(failure(run), c.message) << c.output << " from call " << c.fromCall;
  }
  Qwen3MultiCodeDecoder unloaded;
  EXPECT_EQ(failure([&] { unloaded.generateMultiCodes(pattern(64, 1), pattern(64, 2), embedder, sampler, options); }),
            "Generation failed: MultiCodeDecoder model not loaded");
  EXPECT_EQ(failure([&] {
              KVCache cache(64, 64, false);
              decoder.decode(pattern(64, 1), cache);
            }),
            "Generation failed: MultiCodeDecoder: unsupported embed input type Array<Float16>");
}

TEST_F(Components, SpeechDecoderStreamsFramesThroughItsCache) {
  Intercepted<Qwen3SpeechDecoder> decoder;
  decoder.loadModel(folder(5), ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(decoder.hiddenContextLen(), 16);
  EXPECT_EQ(decoder.kvCacheEmbedDim(), 64);
  EXPECT_EQ(decoder.kvCacheMaxSequenceLength(), 256);
  EXPECT_EQ(decoder.hiddenDim(), 64);
  EXPECT_EQ(decoder.sampleRate(), 24000);
  EXPECT_EQ(decoder.samplesPerFrame(), 1920);
  // One frame: 1920 samples at 24000 per second last 0.08 s.
  EXPECT_EQ(decoder.minimumBufferDuration(), 0.08);

  SpeechDecoderCache cache = decoder.makeCache();
  ASSERT_TRUE(cache.preConvContext);
  // Room for 32 channels over the two frames before the current one.
  EXPECT_EQ(cache.preConvContext->shape(), (runtime::Shape{1, 32, 1, 2}));
  std::vector<FeatureMap> seen;
  std::vector<std::vector<Float16>> frames, preConvInputs;
  decoder.hook = [&](const FeatureMap& inputs, FeatureMap& outputs, int) {
    FeatureMap copied;
    // Deep copies keep what this frame saw, whatever later frames do to the arrays.
    for (const auto& [name, array] : inputs) copied[name] = array.copy();
    seen.push_back(copied);
    const Float16* frame = outputs.at("hidden_context_update").data<Float16>();
    // One value for each of the 64 hidden dimensions, to be found again in the cache's window
    // below.
    frames.emplace_back(frame, frame + 64);
    const Float16* z = outputs.at("pre_conv_context_update").data<Float16>();
    preConvInputs.emplace_back(z, z + 32);
  };
  for (int n = 0; n < 3; ++n) {
    std::vector<int32_t> codes(16);
    // The remainder keeps the codes inside the codebook: frame 2, code 15 is 600 + 1455 = 2055,
    // which becomes 7.
    for (int k = 0; k < 16; ++k) codes[size_t(k)] = (n * 300 + k * 97) % 2048;
    SpeechDecoderTimedResult result = decoder.decodeFrameAsync(codes, cache);
    ASSERT_EQ(result.samples.size(), 1920u);
    for (float sample : result.samples) ASSERT_TRUE(sample >= -1 && sample <= 1);
    EXPECT_GT(result.timings.speechDecoderPredictions, 0);
    EXPECT_EQ(seen[size_t(n)].at("audio_codes").data<int32_t>()[15], codes[15]);
  }
  // The first frame saw an empty cache and an all-zero window.
  EXPECT_EQ(seen[0].at("cache_length").data<int32_t>()[0], 0);
  // At length 0 only the first column is open; the second still holds the closing value.
  EXPECT_EQ(seen[0].at("key_padding_mask").data<Float16>()[0], 0);
  EXPECT_EQ(seen[0].at("key_padding_mask").data<Float16>()[1], 0xF0E2);
  const MultiArray& firstWindow = seen[0].at("hidden_context");
  EXPECT_TRUE(std::all_of(firstWindow.data<Float16>(), firstWindow.data<Float16>() + firstWindow.count(),
                          [](Float16 v) { return v == 0; }));
  EXPECT_EQ(seen[2].at("cache_length").data<int32_t>()[0], 2);
  // After three frames each row ends with them in order, zeros before.
  EXPECT_EQ(cache.cacheLength, 3);
  for (int64_t d = 0; d < 64; ++d) {
    // The window is stored dimension by dimension with 16 frames each, so frame t of dimension d
    // is at d * 16 + t. Three frames fill slots 13 to 15, oldest first.
    const Float16* row = cache.hiddenContext.data<Float16>() + d * 16;
    for (int t = 0; t < 13; ++t) ASSERT_EQ(row[t], 0) << d;
    for (int n = 0; n < 3; ++n) ASSERT_EQ(row[13 + n], frames[size_t(n)][size_t(d)]) << d;
  }
  // The pre-convolution saw zeros first, then its inputs of the two frames
  // before; the cache keeps the last two.
  const MultiArray& secondHistory = seen[1].at("pre_conv_context");
  // Two slots for each channel, the older at d * 2 and the newer at d * 2 + 1. The second frame
  // finds zeros and frame 0 there; after the third the slots hold frames 1 and 2.
  for (int64_t d = 0; d < 32; ++d) {
    ASSERT_EQ(seen[0].at("pre_conv_context").data<Float16>()[d * 2 + 1], 0) << d;
    ASSERT_EQ(secondHistory.data<Float16>()[d * 2], 0) << d;
    ASSERT_EQ(secondHistory.data<Float16>()[d * 2 + 1], preConvInputs[0][size_t(d)]) << d;
    ASSERT_EQ(cache.preConvContext->data<Float16>()[d * 2], preConvInputs[1][size_t(d)]) << d;
    ASSERT_EQ(cache.preConvContext->data<Float16>()[d * 2 + 1], preConvInputs[2][size_t(d)]) << d;
  }
}

// With the stack's history in its cache the decoder computes only the new
// frame's rows of the upsampling stack; the audio is bit for bit what the
// window of hidden frames gives, from the first frame (zero history) to well
// past the window, and a cache that starts keeping the history mid-stream
// from the window path's update continues alike.
TEST_F(Components, SpeechDecoderStackHistoryGivesTheWindowsAudio) {
  Intercepted<Qwen3SpeechDecoder> decoder;
  decoder.loadModel(folder(5), ComputeUnits::cpuOnly);
  SpeechDecoderCache streamed = decoder.makeCache();
  ASSERT_TRUE(streamed.stackContext);
  EXPECT_GT(streamed.stackContext->count(), 0);
  SpeechDecoderCache windowed = decoder.makeCache(), late = decoder.makeCache();
  // Without a stack history the decoder works from the window of hidden frames, which gives the
  // reference audio.
  windowed.stackContext.reset();
  late.stackContext.reset();
  MultiArray lastUpdate;
  // Overwritten by each prediction, so it holds the update of the cache that was decoded last.
  decoder.hook = [&](const FeatureMap&, FeatureMap& outputs, int) { lastUpdate = outputs.at("stack_context_update"); };
  const int lateStart = 7;
  // Guards against a test that only compares silence with silence.
  bool heard = false;
  // 28 frames go well past the 16 that the window holds.
  for (int n = 0; n < 28; ++n) {
    std::vector<int32_t> codes(16);
    for (int k = 0; k < 16; ++k) codes[size_t(k)] = (n * 613 + k * 211 + 5) % 2048;
    std::vector<float> expected = decoder.decodeFrame(codes, windowed);
    heard = heard || std::any_of(expected.begin(), expected.end(), [](float v) { return v != 0; });
    EXPECT_EQ(decoder.decodeFrame(codes, streamed), expected) << "frame " << n;
    EXPECT_EQ(decoder.decodeFrame(codes, late), expected) << "frame " << n;
    // The history the window path left after this frame.
    if (n + 1 == lateStart) late.stackContext = lastUpdate.copy();
  }
  EXPECT_TRUE(heard);
}

TEST_F(Components, SpeechDecoderErrors) {
  Intercepted<Qwen3SpeechDecoder> decoder;
  std::vector<int32_t> codes(16, 1);
  // Built by hand because no model is loaded yet; the sizes are those the loaded decoder reports
  // in the streaming test.
  SpeechDecoderCache cache(64, 256, 64, 16, 32, 2);
  EXPECT_EQ(failure([&] { decoder.decodeFrame(codes, cache); }), "Generation failed: SpeechDecoder model not loaded");
  EXPECT_EQ(failure([&] { decoder.decodeFrameAsync(codes, cache); }), "Generation failed: SpeechDecoder model not loaded");
  decoder.loadModel(folder(5), ComputeUnits::cpuOnly);
  // One code short of the 16 of a frame. This is an invalid argument and not a generation failure,
  // so it is checked by type.
  EXPECT_THROW(decoder.decodeFrame(std::vector<int32_t>(15, 1), cache), std::invalid_argument);

  decoder.hook = [](const FeatureMap&, FeatureMap& outputs, int) { outputs.erase("audio"); };
  EXPECT_EQ(failure([&] { decoder.decodeFrame(codes, cache); }),
            "Generation failed: SpeechDecoder: missing audio output array");
  // The two entry points report the same fault with different texts, and the suffix tells which
  // one was called.
  EXPECT_EQ(failure([&] { decoder.decodeFrameAsync(codes, cache); }),
            "Generation failed: SpeechDecoder: missing audio output array (legacy path)");
  // Cleared so that the errors below come from the cache and the codes, not from a dropped output.
  decoder.hook = {};

  SpeechDecoderCache broken(64, 256, 64, 16);
  broken.keyCache.reset();
  EXPECT_EQ(failure([&] { decoder.decodeFrame(codes, broken); }),
            "Generation failed: SpeechDecoder: KV cache not initialized");
  EXPECT_EQ(failure([&] { decoder.decodeFrameAsync(codes, broken); }),
            "Generation failed: SpeechDecoder: KV cache not initialized (legacy path)");
  EXPECT_EQ(broken.cacheLength, 0);

  // A code outside the codebook is the runtime's error, and the cache keeps its state.
  codes[4] = 4096;
  // Compared with the length just before the call, so the check does not depend on what the calls
  // above left in the cache.
  int32_t length = cache.cacheLength;
  EXPECT_THROW(decoder.decodeFrame(codes, cache), runtime::RuntimeError);
  EXPECT_EQ(cache.cacheLength, length);
}

}  // namespace
