// Behaviour of the decoder architectures beyond numerical agreement (which
// the numpy reference checks): window trimming, shared use, bad values.
#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/runtime/Model.h"
#include "tests/support/TempFolder.h"
#include "tools/speech/runtime/make-model-repo/ModelRepoGenerator.h"

using test_support::TempFolder;
using namespace speech::runtime;

namespace {

// The tests share one generated repository, written once before the first of them. A test that
// needs a changed model edits a copy in the temporary folder, so the shared models stay as
// generated for the tests that follow.
class TinyRepo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TempFolder;
    models_ = tools::writeModelRepo(temp_->path() + "/repo", tools::RepoSize::tiny, 9);
  }
  static void TearDownTestSuite() {
    delete temp_;
    temp_ = nullptr;
  }
  // This searches the generated models by component name. An unknown name gives an empty string,
  // which then goes to Model::load as the path.
  static std::string folder(const std::string& component) {
    for (const auto& model : models_)
      if (model.component == component) return model.folder;
    return {};
  }

  // These are static because GoogleTest makes a new fixture object for each test, while the
  // suite's set-up runs once without an object.
  static TempFolder* temp_;
  static std::vector<tools::GeneratedModel> models_;
};
TempFolder* TinyRepo::temp_ = nullptr;
std::vector<tools::GeneratedModel> TinyRepo::models_;

// Empty-cache inputs for a cached decoder at `position` 0.
FeatureMap freshCacheInputs(const Model& model) {
  // The cache has the shape [1, dims, 1, length], so the fourth size is the number of slots. The
  // two masks have one value for each slot.
  Shape cacheShape = model.description().input("key_cache")->shape;
  int64_t length = cacheShape[3];
  MultiArray update({1, length}, ElementType::float16), padding({1, length}, ElementType::float16);
  // A step sees its own slot as well as the filled ones. At position 0 that leaves slot 0 as both
  // the slot to update and the single open slot; the others get -10000 to close them.
  for (int64_t t = 0; t < length; ++t) {
    update.setValue(t, t == 0);
    padding.setValue(t, t == 0 ? 0 : -10000);
  }
  // New arrays are filled with zeros, which gives cache_length 0 and empty caches without setting
  // them.
  return {{"cache_length", MultiArray({1}, ElementType::int32)},
          {"kv_cache_update_mask", update},
          {"key_padding_mask", padding},
          {"key_cache", MultiArray(cacheShape, ElementType::float16)},
          {"value_cache", MultiArray(cacheShape, ElementType::float16)}};
}

// Speech decoder inputs with random windows (hidden frames, pre-convolution
// inputs) at cache position 0.
FeatureMap speechDecoderInputs(const Model& model, uint32_t seed) {
  // The optional stack_context is not among these inputs, so predictions made with them also cover
  // the case where it is left out.
  FeatureMap inputs = freshCacheInputs(model);
  // A fixed seed gives the same windows to each model that a test compares within a run.
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0, 1);
  for (const char* name : {"hidden_context", "pre_conv_context"}) {
    MultiArray window(model.description().input(name)->shape, ElementType::float16);
    for (int64_t i = 0; i < window.count(); ++i) window.setValue(i, normal(random));
    inputs[name] = window;
  }
  MultiArray codes({1, 16, 1}, ElementType::int32);
  // The codes are 7, 107, 207 up to 1507. They differ between codebooks, so mixing codebooks up
  // would change the audio, and they stay within the allowed 0 to 2047.
  for (int k = 0; k < 16; ++k) codes.data<int32_t>()[k] = 100 * k + 7;
  inputs["audio_codes"] = codes;
  return inputs;
}

TEST_F(TinyRepo, SpeechDecoderTrimsTheWindowWithoutChangingTheAudio) {
  // A copy of the speech decoder that computes the whole window.
  std::string whole = temp_->path() + "/Whole.mlmodelc";
  // Without options this copies the files directly in the folder and does not descend into
  // subfolders.
  std::filesystem::copy(folder("speech_decoder"), whole);
  base::Json root = *base::parseJson(*base::readFile(whole + "/model.json"));
  // Weights and inputs stay the same and this one setting changes, so a difference in the audio
  // can only come from the trimming.
  root["config"]["window"] = "whole";
  ASSERT_TRUE(base::replaceFile(whole + "/model.json", root.dump()));
  auto trimmed = Model::load(folder("speech_decoder"));
  auto full = Model::load(whole);

  // At the start (part of the window before the first frame) and with a
  // full window.
  FeatureMap inputs = speechDecoderInputs(*trimmed, 1);
  // The window holds 16 earlier frames. At position 0 none of them exists, at 4 the last four do,
  // at 15 one is still missing, and at 40 the window has long been full.
  for (int32_t position : {0, 4, 15, 40}) {
    inputs["cache_length"].data<int32_t>()[0] = position;
    MultiArray a = trimmed->predict(inputs).at("audio");
    MultiArray b = full->predict(inputs).at("audio");
    // One prediction gives 1920 samples. The check also keeps the loop below from passing on an
    // empty output.
    ASSERT_EQ(a.count(), 1920);
    int differing = 0;
    // Float16 values are compared as bit patterns, so even a zero with another sign counts as a
    // difference.
    for (int64_t i = 0; i < a.count(); ++i) differing += a.data<Float16>()[i] != b.data<Float16>()[i];
    EXPECT_EQ(differing, 0) << "position " << position;
  }
}

// Before the window is full, the frames it holds before the first real one
// (cache_length + 1 frames exist) never reach the audio: the stack pads each
// stage with zeros there. From a full window on, every frame the newest
// samples' receptive field covers does.
TEST_F(TinyRepo, SpeechDecoderReadsNoHiddenFrameBeforeTheFirst) {
  auto model = Model::load(folder("speech_decoder"));
  FeatureMap inputs = speechDecoderInputs(*model, 2);
  // These are the sizes of hidden_context, [1, 64, 1, 16]: 64 values for each of 16 slots.
  const int64_t hidden = 64, context = 16;
  auto audioWith = [&](int32_t position, int64_t changedFrame) {
    // Copying the map copies the arrays' handles and not their memory. The position therefore gets
    // a new array and the window an explicit copy; writing through the shared ones would change
    // the inputs of later calls.
    FeatureMap changed = inputs;
    changed["cache_length"] = MultiArray({1}, ElementType::int32);
    changed["cache_length"].data<int32_t>()[0] = position;
    MultiArray window = inputs.at("hidden_context").copy();
    // A negative frame leaves the window as it is and gives the baseline. Otherwise the slot's 64
    // values, which lie 16 elements apart, all become 5.
    if (changedFrame >= 0)
      for (int64_t d = 0; d < hidden; ++d) window.setValue(d * context + changedFrame, 5.0);
    changed["hidden_context"] = window;
    return model->predict(changed).at("audio");
  };
  auto same = [](const MultiArray& a, const MultiArray& b) {
    return std::equal(a.data<Float16>(), a.data<Float16>() + a.count(), b.data<Float16>());
  };
  // Slot t of hidden_context (the window before this frame's) holds the
  // frame context - t before the newest; at cache_length n it exists when
  // t >= context - n.
  struct Case {
    int32_t position;
    int64_t slot;
    bool heard;
  };
  // At position 3 the first existing slot is 16 - 3 = 13, so slot 12 must not be heard and slot 13
  // must be. At position 0 even the last slot, 15, does not exist yet, and at position 20 all of
  // them do.
  const std::vector<Case> cases = {{0, 15, false}, {3, 12, false}, {3, 13, true}, {3, 15, true}, {20, 14, true}};
  for (const Case& c : cases) {
    MultiArray base = audioWith(c.position, -1);
    // The audio must differ from the baseline exactly when the changed frame should be heard.
    EXPECT_EQ(!same(audioWith(c.position, c.slot), base), c.heard) << c.position << " " << c.slot;
  }
}

TEST_F(TinyRepo, ConcurrentPredictionsMatchSequentialOnes) {
  auto model = Model::load(folder("code_decoder"));
  int64_t width = model->description().input("input_embeds")->shape[1];
  auto inputsFor = [&](int seed) {
    FeatureMap inputs = freshCacheInputs(*model);
    MultiArray embeds({1, width, 1, 1}, ElementType::float16);
    // The values lie between -0.4 and 0.56, and the seed changes their order, so a thread that got
    // another thread's result would show a mismatch.
    for (int64_t i = 0; i < width; ++i) embeds.setValue(i, 0.01 * double((i * seed) % 97) - 0.4);
    inputs["input_embeds"] = embeds;
    return inputs;
  };
  std::vector<MultiArray> expected;
  // The expected logits are computed before a thread starts, so they come from predictions that
  // had the model to themselves.
  for (int seed = 1; seed <= 4; ++seed) expected.push_back(model->predict(inputsFor(seed)).at("logits"));
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock.
  std::vector<int> mismatches(4, 0);
  for (int seed = 1; seed <= 4; ++seed) {
    // The seed is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and stays alive until the threads are joined.
    threads.emplace_back([&, seed] {
      for (int round = 0; round < 20; ++round) {
        // Each prediction builds its own inputs, so the model is what the threads share, along
        // with expected values that they just read.
        MultiArray got = model->predict(inputsFor(seed)).at("logits");
        for (int64_t i = 0; i < got.count(); ++i)
          mismatches[size_t(seed - 1)] += got.data<Float16>()[i] != expected[size_t(seed - 1)].data<Float16>()[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

// What a caller's cache does after a step: the step's columns at the update
// position, then the update mask moves on and the padding mask opens there.
void applyColumns(FeatureMap& inputs, const MultiArray& keys, const MultiArray& values, int64_t column) {
  // These refer to the arrays inside the map, so the writes below land in the caller's inputs and
  // in any array that shares their memory.
  MultiArray& keyCache = inputs.at("key_cache");
  MultiArray& valueCache = inputs.at("value_cache");
  const int64_t dims = keyCache.shape()[1], length = keyCache.shape()[3];
  // This refers to the number stored in cache_length, so the increment below also advances the
  // input for the next prediction.
  int32_t& position = inputs.at("cache_length").data<int32_t>()[0];
  for (int64_t d = 0; d < dims; ++d) {
    // The cache keeps the slots of one dimension together, while an update keeps the dimensions of
    // one step together. With 256 slots, dimension 2 at position 5 is element 2 * 256 + 5 = 517 of
    // the cache and element 2 of the first update column.
    keyCache.data<Float16>()[d * length + position] = keys.data<Float16>()[column * dims + d];
    valueCache.data<Float16>()[d * length + position] = values.data<Float16>()[column * dims + d];
  }
  // The old slot is cleared before the position moves and the new one is set after it, so the mask
  // has a single 1. The slot after the current one must exist, so this cannot follow a step that
  // filled the last slot.
  inputs.at("kv_cache_update_mask").setValue(position, 0);
  ++position;
  inputs.at("kv_cache_update_mask").setValue(position, 1);
  inputs.at("key_padding_mask").setValue(position, 0);
}

// This copies the raw half values in memory order, so that whole arrays can be compared bit for
// bit. It expects a contiguous float16 array.
std::vector<Float16> halves(const MultiArray& array) {
  return std::vector<Float16>(array.data<Float16>(), array.data<Float16>() + array.count());
}

// A prompt's positions in one pass give what the positions one by one give,
// bit for bit: the last position's logits and state, and every position's
// cache columns; from an empty cache and from one already holding positions.
TEST_F(TinyRepo, CodeDecoderPassOverPositionsMatchesOnePositionAtATime) {
  auto model = Model::load(folder("code_decoder"));
  ASSERT_TRUE(model->predictsSteps());
  const int64_t width = model->description().input("input_embeds")->shape[1];
  struct Case {
    int64_t before, steps;
  };
  // The cases cover a long pass from an empty cache, a pass over a cache that holds three
  // positions, and a pass of a single step.
  for (const Case& c : {Case{0, 9}, Case{3, 5}, Case{2, 1}}) {
    FeatureMap inputs = freshCacheInputs(*model);
    std::mt19937 random(unsigned(c.before * 31 + c.steps));
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    MultiArray all({c.before + c.steps, width, 1, 1}, ElementType::float16);
    for (int64_t i = 0; i < all.count(); ++i) all.setValue(i, uniform(random));
    // This cuts out position p as the input for one step. The prompt below takes rows of the same
    // array, so both ways see equal numbers.
    auto embedAt = [&](int64_t p) {
      MultiArray one({1, width, 1, 1}, ElementType::float16);
      std::copy_n(all.data<Float16>() + p * width, width, one.data<Float16>());
      return one;
    };
    // The positions before the pass are run one by one, so both ways start from the same filled
    // cache.
    for (int64_t p = 0; p < c.before; ++p) {
      inputs["input_embeds"] = embedAt(p);
      FeatureMap out = model->predict(inputs);
      applyColumns(inputs, out.at("key_cache_updates"), out.at("value_cache_updates"), 0);
    }
    FeatureMap passInputs = inputs;
    // The single steps below write into the arrays of inputs. Without these copies they would also
    // write into the pass's cache, and the last check could not tell who changed it.
    for (const char* name : {"key_cache", "value_cache", "kv_cache_update_mask", "key_padding_mask", "cache_length"})
      passInputs[name] = inputs.at(name).copy();
    MultiArray prompt({c.steps, width, 1, 1}, ElementType::float16);
    // The pass starts after the positions already in the cache: with 3 before and 5 steps it takes
    // rows 3 to 7.
    std::copy_n(all.data<Float16>() + c.before * width, c.steps * width, prompt.data<Float16>());
    passInputs["input_embeds"] = prompt;
    // The caller owns the cache and a prediction just returns columns for it. This copy is
    // compared at the end to show that the pass kept to that.
    const MultiArray cacheBefore = inputs.at("key_cache").copy();
    FeatureMap pass;
    model->predictSteps(passInputs, pass, c.steps);

    const std::string what = std::to_string(c.steps) + " after " + std::to_string(c.before);
    const MultiArray& keys = pass.at("key_cache_updates");
    ASSERT_EQ(keys.shape()[0], c.steps) << what;
    for (int64_t s = 0; s < c.steps; ++s) {
      inputs["input_embeds"] = embedAt(c.before + s);
      FeatureMap out = model->predict(inputs);
      const int64_t dims = keys.shape()[1];
      for (const char* name : {"key_cache_updates", "value_cache_updates"}) {
        // The pass returns its columns one step after another, so step s occupies the elements
        // from s * dims up to (s + 1) * dims.
        std::vector<Float16> column(pass.at(name).data<Float16>() + s * dims,
                                    pass.at(name).data<Float16>() + (s + 1) * dims);
        ASSERT_EQ(column, halves(out.at(name))) << what << ": " << name << " of step " << s;
      }
      // Logits and hidden states are compared at the last step alone, since the pass returns them
      // for its last position.
      if (s + 1 == c.steps) {
        EXPECT_EQ(halves(pass.at("logits")), halves(out.at("logits"))) << what;
        EXPECT_EQ(halves(pass.at("hidden_states")), halves(out.at("hidden_states"))) << what;
      }
      // The next single step has to find this one in the cache, as the positions of a pass find
      // the earlier ones.
      applyColumns(inputs, out.at("key_cache_updates"), out.at("value_cache_updates"), 0);
    }
    EXPECT_EQ(halves(passInputs.at("key_cache")), halves(cacheBefore)) << what << ": the pass wrote to its input";
  }
}

// A pass that would run past the end of the cache is refused, and so is a
// pass on a model that has none.
TEST_F(TinyRepo, PassesTheModelCannotRunAreRefused) {
  auto model = Model::load(folder("code_decoder"));
  FeatureMap inputs = freshCacheInputs(*model);
  const int64_t width = model->description().input("input_embeds")->shape[1];
  const int64_t length = model->description().input("key_cache")->shape[3];
  // Two slots are left: with 256 slots the position is 254. Three steps would need slot 256, which
  // does not exist, while two fill the cache exactly.
  inputs["cache_length"].data<int32_t>()[0] = int32_t(length - 2);
  inputs["input_embeds"] = MultiArray({3, width, 1, 1}, ElementType::float16);
  FeatureMap outputs;
  EXPECT_THROW(model->predictSteps(inputs, outputs, 3), RuntimeError);
  inputs["input_embeds"] = MultiArray({2, width, 1, 1}, ElementType::float16);
  EXPECT_NO_THROW(model->predictSteps(inputs, outputs, 2));
  EXPECT_THROW(model->predictSteps(inputs, outputs, 3), RuntimeError) << "embeddings for 2 steps, not 3";

  auto multi = Model::load(folder("multi_code_decoder"));
  // A caller can ask first whether a model has passes; this one says no and also throws when it is
  // asked for one.
  EXPECT_FALSE(multi->predictsSteps());
  EXPECT_THROW(multi->predictSteps(freshCacheInputs(*multi), outputs, 2), RuntimeError);
}

TEST_F(TinyRepo, MultiCodeDecoderComputesOnlyTheHeadsAskedFor) {
  auto model = Model::load(folder("multi_code_decoder"));
  FeatureMap inputs = freshCacheInputs(*model);
  MultiArray embeds(model->description().input("input_embeds")->shape, ElementType::float16);
  for (int64_t i = 0; i < embeds.count(); ++i) embeds.setValue(i, 0.03 * double(i % 17) - 0.2);
  inputs["input_embeds"] = embeds;
  // Without options all 15 heads are computed. They are the reference for the partial predictions
  // below.
  MultiArray all = model->predict(inputs).at("all_logits");
  const int64_t vocabulary = all.shape()[2];
  // The lists cover one head in the middle, the first and the last together, and none. An empty
  // list is not the same as no entry: it asks for no head, and the output must then be zero
  // throughout.
  for (const std::vector<int64_t>& heads : {std::vector<int64_t>{3}, std::vector<int64_t>{0, 14}, std::vector<int64_t>{}}) {
    PredictionOptions options;
    options.readRows["all_logits"] = heads;
    // A new map in each round means that no head can keep values from the round before.
    FeatureMap outputs;
    model->predict(inputs, outputs, options);
    const MultiArray& partial = outputs.at("all_logits");
    for (int64_t head = 0; head < 15; ++head) {
      bool wanted = std::find(heads.begin(), heads.end(), head) != heads.end();
      for (int64_t v = 0; v < vocabulary; ++v) {
        Float16 got = partial.data<Float16>()[head * vocabulary + v];
        // The output keeps its full shape, so head h still starts at h * vocabulary. A head that
        // was not asked for must hold zeros there.
        ASSERT_EQ(got, wanted ? all.data<Float16>()[head * vocabulary + v] : Float16(0)) << "head " << head;
      }
    }
  }
}

TEST_F(TinyRepo, DecodersRejectValuesOutsideTheirRange) {
  auto speech = Model::load(folder("speech_decoder"));
  FeatureMap inputs = speechDecoderInputs(*speech, 3);
  MultiArray codes({1, 16, 1}, ElementType::int32);
  // 2048 is the first value past the range. The shape is [1, 16, 1], so element 3 belongs to
  // codebook 3, and the other codes stay at a valid 0.
  codes.data<int32_t>()[3] = 2048;
  inputs["audio_codes"] = codes;
  EXPECT_THROW(
      {
        try {
          speech->predict(inputs);
        } catch (const RuntimeError& error) {
          EXPECT_STREQ(error.what(), "audio_codes value 2048 of codebook 3 is outside 0 to 2047");
          // The error is thrown again after its text is checked, so that EXPECT_THROW still sees
          // it and can check its type.
          throw;
        }
      },
      RuntimeError);

  auto decoder = Model::load(folder("code_decoder"));
  FeatureMap decoderInputs = freshCacheInputs(*decoder);
  // The embeddings are valid zeros, which leaves the negative position as the one thing to refuse.
  decoderInputs["input_embeds"] = MultiArray(decoder->description().input("input_embeds")->shape, ElementType::float16);
  decoderInputs["cache_length"].data<int32_t>()[0] = -1;
  try {
    decoder->predict(decoderInputs);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "cache_length -1 is negative");
  }
}

TEST_F(TinyRepo, HostileConfigurationsFailAtLoad) {
  struct Case {
    const char* component;
    const char* key;
    base::Json value;
    const char* expected;  // the end of the message
  };
  // Each case replaces one config value and keeps the rest, so the message shows which check
  // caught it. For 16 output heads the expected size is 16 * 2048 = 32768 rows, while the file has
  // 15 * 2048 = 30720. With three layers, layers.2 is the first that has no tensors.
  const std::vector<Case> cases = {
      {"code_decoder", "kv_heads", 3, "config heads is not a multiple of kv_heads"},
      {"code_decoder", "layers", 3, "model.json has no tensor 'layers.2.input_norm.weight'"},
      {"code_decoder", "head_dim", -16, "config has an empty transformer size"},
      {"multi_code_decoder", "output_heads", 16, "tensor 'heads.weight' is int8 [30720, 64], expected int8 [32768, 64]"},
      {"speech_decoder", "dilations", base::Json::array({1, 0, 9}), "config dilations holds a value outside 1 to 1024"},
      {"speech_decoder", "decoder_rates", base::Json::array({8, 5, 4, 1000}),
       "config decoder_rates or decoder_channels do not fit"},
      {"speech_decoder", "window", "half", "config window is neither \"receptive_field\" nor \"whole\""},
      {"speech_decoder", "stack_history", false, "model.json declares an unknown input"},
      {"text_projector", "vocabulary", "many", "config has no integer \"vocabulary\""},
  };
  for (const Case& c : cases) {
    std::string copy = temp_->path() + "/Hostile.mlmodelc";
    // The cases reuse one folder name, and copy reports an error for files that already exist, so
    // the last case's copy has to go first.
    std::filesystem::remove_all(copy);
    std::filesystem::copy(folder(c.component), copy);
    base::Json root = *base::parseJson(*base::readFile(copy + "/model.json"));
    root["config"][c.key] = c.value;
    ASSERT_TRUE(base::replaceFile(copy + "/model.json", root.dump()));
    try {
      Model::load(copy);
      ADD_FAILURE() << c.component << " " << c.key << ": loaded";
    } catch (const RuntimeError& error) {
      // The whole message is compared, including the path, so failing for another reason does not
      // count.
      EXPECT_EQ(std::string(error.what()), "Could not open " + copy + ": " + c.expected) << c.component << " " << c.key;
    }
  }
}

// The stack history is an optional input: model.json must say so as the
// architecture does, and a prediction may leave it out.
TEST_F(TinyRepo, TheStackHistoryIsAnOptionalInput) {
  std::string copy = temp_->path() + "/Required.mlmodelc";
  std::filesystem::remove_all(copy);
  std::filesystem::copy(folder("speech_decoder"), copy);
  base::Json root = *base::parseJson(*base::readFile(copy + "/model.json"));
  // The size comes from model.json and is not repeated here. It stays 0 if the input is missing,
  // which the check after the loop catches.
  int64_t size = 0;
  for (auto& input : root["inputs"])
    if (input["name"] == "stack_context") {
      size = input["shape"][1].get<int64_t>();
      // With the mark erased, the file declares the input as required while its type and shape
      // still match.
      input.erase("optional");
    }
  ASSERT_GT(size, 0);
  ASSERT_TRUE(base::replaceFile(copy + "/model.json", root.dump()));
  const std::string shape = "[1, " + std::to_string(size) + "]";
  try {
    Model::load(copy);
    ADD_FAILURE() << "loaded";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not open " + copy + ": input 'stack_context' is declared as float32 " +
                                             shape + ", the architecture has optional float32 " + shape);
  }
  auto model = Model::load(folder("speech_decoder"));
  // These inputs have no stack_context. The prediction must still return an update of the full
  // size, which a caller can pass on to the next step.
  FeatureMap inputs = speechDecoderInputs(*model, 3);
  FeatureMap outputs = model->predict(inputs);
  EXPECT_EQ(outputs.at("stack_context_update").shape(), (Shape{1, size}));
}

TEST_F(TinyRepo, ModelsDeclareTheNamesAndShapesTheEngineReads) {
  struct Expect {
    const char* component;
    std::vector<std::pair<const char*, Shape>> inputs;
    std::vector<std::pair<const char*, Shape>> outputs;
  };
  // The lists name a selection of the features, not all of them: a model may declare more without
  // failing here. The sizes are those of the tiny repository.
  const std::vector<Expect> expectations = {
      {"text_projector", {{"input_ids", {1}}}, {{"input_embeds", {1, 64, 1, 1}}}},
      {"code_embedder", {{"input_ids", {1}}}, {{"input_embeds", {1, 64, 1, 1}}}},
      {"multi_code_embedder", {{"input_ids", {1}}}, {{"input_embeds", {1, 64, 1, 1}}}},
      {"code_decoder",
       {{"input_embeds", {1, 64, 1, 1}}, {"cache_length", {1}}, {"kv_cache_update_mask", {1, 256}},
        {"key_padding_mask", {1, 256}}, {"key_cache", {1, 64, 1, 256}}, {"value_cache", {1, 64, 1, 256}}},
       {{"logits", {1, 1, 3072}}, {"hidden_states", {1, 64, 1, 1}}, {"key_cache_updates", {1, 64, 1, 1}},
        {"value_cache_updates", {1, 64, 1, 1}}}},
      {"multi_code_decoder",
       {{"input_embeds", {1, 64, 1, 1}}, {"key_padding_mask", {1, 64}}, {"key_cache", {1, 64, 1, 64}}},
       {{"all_logits", {1, 15, 2048}}, {"key_cache_updates", {1, 64, 1, 1}}}},
      {"speech_decoder",
       {{"audio_codes", {1, 16, 1}}, {"key_cache", {1, 64, 1, 256}}, {"hidden_context", {1, 64, 1, 16}},
        {"pre_conv_context", {1, 32, 1, 2}}},
       {{"audio", {1, 1920}}, {"hidden_context_update", {1, 64, 1, 1}}, {"value_cache_updates", {1, 64, 1, 1}},
        {"pre_conv_context_update", {1, 32, 1, 1}}}},
  };
  for (const Expect& expect : expectations) {
    auto model = Model::load(folder(expect.component));
    for (const auto& [name, shape] : expect.inputs) {
      const FeatureDescription* feature = model->description().input(name);
      // A name the model does not declare gives a null pointer, so the test must stop here before
      // it reads the shape.
      ASSERT_NE(feature, nullptr) << expect.component << " " << name;
      EXPECT_EQ(feature->shape, shape) << expect.component << " " << name;
    }
    for (const auto& [name, shape] : expect.outputs) {
      const FeatureDescription* feature = model->description().output(name);
      ASSERT_NE(feature, nullptr) << expect.component << " " << name;
      EXPECT_EQ(feature->shape, shape) << expect.component << " " << name;
    }
  }
}

}  // namespace
