// Runs every architecture of a tiny generated repository through the runtime,
// step by step with its caches, and has the independent numpy reference
// (reference.py) recompute the same steps from the model files.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/runtime/Kernels.h"
#include "speech/runtime/Model.h"
#include "tests/support/TempFolder.h"
#include "tools/speech/runtime/make-model-repo/ModelRepoGenerator.h"

using test_support::TempFolder;
using namespace speech::runtime;
using base::Json;

namespace {

// The slashes at both ends let loadModel join it between component and variant, as in
// qwen3_tts/code_embedder/12hz-0.6b-customvoice/W16A16/CodeEmbedder.mlmodelc.
const std::string VERSION = "/12hz-0.6b-customvoice/";

std::shared_ptr<const Model> loadModel(const std::string& repo, const std::string& component,
                                       const std::string& variant, const std::string& name) {
  return Model::load(repo + "/qwen3_tts/" + component + VERSION + variant + "/" + name + ".mlmodelc");
}

// Flattens the array in index order. The shape is not recorded, so the reader of the dump has to
// know it.
Json values(const MultiArray& array) {
  Json list = Json::array();
  for (int64_t i = 0; i < array.count(); ++i) list.push_back(array.value(i));
  return list;
}

// The caller's side of a decoder cache: arrays passed in, columns applied.
struct CallerCache {
  // dim and length are declared before the arrays because members are initialized in declaration
  // order and the arrays' shapes are built from them. position is the column the next step fills.
  int64_t dim, length, position = 0;
  MultiArray keys, values, update, padding, cacheLength;

  CallerCache(const Model& model)
      : dim(model.description().input("key_cache")->shape[1]),
        length(model.description().input("key_cache")->shape[3]),
        keys({1, dim, 1, length}, ElementType::float16),
        values({1, dim, 1, length}, ElementType::float16),
        update({1, length}, ElementType::float16),
        padding({1, length}, ElementType::float16),
        cacheLength({1}, ElementType::int32) {
    // Before the first step, column 0 is both the one to write and the only one open: for a length
    // of 3, update is 1, 0, 0 and padding is 0, -10000, -10000.
    for (int64_t t = 0; t < length; ++t) {
      update.setValue(t, t == 0 ? 1 : 0);
      padding.setValue(t, t == 0 ? 0 : -10000);
    }
  }

  // Call before each prediction: position has moved since the last one and is written into
  // cacheLength here.
  void addInputs(FeatureMap& inputs) {
    cacheLength.data<int32_t>()[0] = int32_t(position);
    inputs["cache_length"] = cacheLength;
    inputs["kv_cache_update_mask"] = update;
    inputs["key_padding_mask"] = padding;
    inputs["key_cache"] = keys;
    inputs["value_cache"] = values;
  }

  // Call after each prediction and at most length times. The model returns one column per cache;
  // with a length of 16, channel 2 at position 5 goes to index 37. A position equal to length
  // would land in the next channel's row.
  void apply(const FeatureMap& outputs) {
    const Float16* k = outputs.at("key_cache_updates").data<Float16>();
    const Float16* v = outputs.at("value_cache_updates").data<Float16>();
    for (int64_t d = 0; d < dim; ++d) {
      keys.data<Float16>()[d * length + position] = k[d];
      values.data<Float16>()[d * length + position] = v[d];
    }
    // The write mark moves one column on, while the columns already filled stay open in padding.
    // After the last column there is nothing to open, and update is left all zero.
    update.setValue(position, 0);
    if (position + 1 < length) {
      update.setValue(position + 1, 1);
      padding.setValue(position + 1, 0);
    }
    ++position;
  }
};

MultiArray randomEmbedding(std::mt19937& random, int64_t width) {
  std::normal_distribution<float> normal(0.0f, 0.5f);
  MultiArray array({1, width, 1, 1}, ElementType::float16);
  for (int64_t i = 0; i < width; ++i) array.setValue(i, normal(random));
  return array;
}

Json embedderDump(const std::string& repo) {
  struct Item {
    const char* component;
    const char* variant;
    const char* name;
    std::vector<int32_t> ids;
  };
  // The MultiCodeEmbedder ids work out to 0, 2053 and 30719, which fall in the first, second and
  // fifteenth run of 2048 ids, the last one being the final id of its run.
  const std::vector<Item> items = {
      {"text_projector", "W8A16", "TextProjector", {0, 151671, 151672, 151935, 9707}},
      {"code_embedder", "W16A16", "CodeEmbedder", {0, 2047, 2150, 3071}},
      {"multi_code_embedder", "W16A16", "MultiCodeEmbedder", {0, 5 + 2048, 2047 + 14 * 2048}},
  };
  Json dump = {{"kind", "embedders"}, {"embedders", Json::object()}};
  for (const Item& item : items) {
    auto model = loadModel(repo, item.component, item.variant, item.name);
    Json entries = Json::array();
    for (int32_t id : item.ids) {
      MultiArray ids({1}, ElementType::int32);
      ids.data<int32_t>()[0] = id;
      entries.push_back({{"id", id}, {"embedding", values(model->predict({{"input_ids", ids}}).at("input_embeds"))}});
    }
    dump["embedders"][item.name] = entries;
  }
  return dump;
}

Json decoderDump(const std::string& repo, const std::string& kind, int steps) {
  // Any kind other than CodeDecoder selects the MultiCodeDecoder. The paths do not depend on the
  // weights the repository was generated with, so both tests below load by the same names.
  auto model = kind == "CodeDecoder" ? loadModel(repo, "code_decoder", "W8A16-stateful", "CodeDecoder")
                                     : loadModel(repo, "multi_code_decoder", "W8A16", "MultiCodeDecoder");
  int64_t width = model->description().input("input_embeds")->shape[1];
  CallerCache cache(*model);
  std::mt19937 random(11);
  Json dump = {{"kind", kind}, {"inputs", Json::array()}, {"outputs", Json::array()}};
  for (int step = 0; step < steps; ++step) {
    MultiArray embedding = randomEmbedding(random, width);
    FeatureMap inputs{{"input_embeds", embedding}};
    cache.addInputs(inputs);
    FeatureMap outputs = model->predict(inputs);
    Json got = Json::object();
    for (const auto& [name, array] : outputs) got[name] = values(array);
    // The embedding is read back from its half-float array, so the reference starts from the
    // values the model got, not from the floats drawn.
    dump["inputs"].push_back(values(embedding));
    dump["outputs"].push_back(got);
    cache.apply(outputs);
  }
  return dump;
}

// The frame moves into the window [1, channels, 1, length] as the newest.
void push(MultiArray& window, const MultiArray& frame) {
  const int64_t channels = window.shape()[1], length = window.shape()[3];
  Float16* rows = window.data<Float16>();
  for (int64_t d = 0; d < channels; ++d) {
    // Going upwards reads each value before it is overwritten: a window of 1, 2, 3 becomes 2, 3,
    // 3, and the frame's value then replaces the last.
    for (int64_t t = 0; t + 1 < length; ++t) rows[d * length + t] = rows[d * length + t + 1];
    rows[d * length + length - 1] = frame.data<Float16>()[d];
  }
}

Json speechDecoderDump(const std::string& repo, int frames) {
  auto model = loadModel(repo, "speech_decoder", "W8A16", "SpeechDecoder");
  CallerCache cache(*model);
  Shape contextShape = model->description().input("hidden_context")->shape;
  MultiArray context(contextShape, ElementType::float16);
  MultiArray preConvContext(model->description().input("pre_conv_context")->shape, ElementType::float16);
  std::mt19937 random(5);
  std::uniform_int_distribution<int32_t> code(0, 2047);
  Json dump = {{"kind", "SpeechDecoder"}, {"codes", Json::array()}, {"outputs", Json::array()}};
  for (int frame = 0; frame < frames; ++frame) {
    MultiArray codes({1, 16, 1}, ElementType::int32);
    Json codeList = Json::array();
    for (int k = 0; k < 16; ++k) {
      codes.data<int32_t>()[k] = code(random);
      codeList.push_back(codes.data<int32_t>()[k]);
    }
    FeatureMap inputs{{"audio_codes", codes}, {"hidden_context", context}, {"pre_conv_context", preConvContext}};
    cache.addInputs(inputs);
    FeatureMap outputs = model->predict(inputs);
    Json got = Json::object();
    for (const auto& [name, array] : outputs) got[name] = values(array);
    dump["codes"].push_back(codeList);
    dump["outputs"].push_back(got);
    cache.apply(outputs);
    // Both windows take the frame's updates only after its prediction, so a frame sees context
    // from earlier frames alone.
    push(context, outputs.at("hidden_context_update"));
    push(preConvContext, outputs.at("pre_conv_context_update"));
  }
  return dump;
}

// The error stream joins the output so that a Python traceback appears in the failure text.
// Reading to the end comes before pclose, which could otherwise cut the child off in mid-write.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  return output + "\nexit status " + std::to_string(WEXITSTATUS(status));
}

// Runs the numpy reference over the dumps of `repo`'s models.
void expectNumpyAgrees(const TempFolder& temp, const std::string& repo,
                       const std::vector<std::pair<std::string, Json>>& scenarios) {
  // The kernels in use (the best this CPU has); KernelsTest compares every
  // kernel set with the scalar one.
  std::string dumps;
  for (const auto& [name, dump] : scenarios) {
    Json labelled = dump;
    labelled["kernels"] = kernelLevelName(kernelLevel());
    std::string path = temp / (name + "-" + kernelLevelName(kernelLevel()) + ".json");
    // A failed ASSERT leaves only this function, before the reference is started with an
    // incomplete list of dumps.
    ASSERT_TRUE(base::replaceFile(path, labelled.dump()));
    dumps += " " + path;
  }
  std::string output = run("/usr/bin/python3 " TARNWELL_SOURCE_DIR "/tests/speech/runtime/reference.py " + repo + dumps);
  // The script's last line ends in a newline and run adds another before the status, so the match
  // needs both agreement as the final output and exit status 0.
  EXPECT_NE(output.find("all outputs agree\n\nexit status 0"), std::string::npos) << output;
  std::printf("%s\n", output.c_str());
}

TEST(Reference, EveryArchitectureAgreesWithNumpy) {
  // The folder must outlive the numpy run, which reads both the models and the dumps from it.
  TempFolder temp;
  std::string repo = temp / "repo";
  tools::writeModelRepo(repo, tools::RepoSize::tiny, 3);
  expectNumpyAgrees(temp, repo,
                    {{"embedders", embedderDump(repo)},
                     {"code_decoder", decoderDump(repo, "CodeDecoder", 6)},
                     {"multi_code_decoder", decoderDump(repo, "MultiCodeDecoder", 16)},
                     {"speech_decoder", speechDecoderDump(repo, 18)}});
}

// The reference reads the 4-bit layout on its own, from its description in
// the model files' conventions; only the two decoders change in w4.
TEST(Reference, FourBitDecodersAgreeWithNumpy) {
  TempFolder temp;
  std::string repo = temp / "repo";
  // The seed and step counts match the test above, so a failure only here points to the w4 weights
  // or their kernels.
  tools::writeModelRepo(repo, tools::RepoSize::tiny, 3, tools::RepoWeights::w4);
  expectNumpyAgrees(temp, repo,
                    {{"code_decoder", decoderDump(repo, "CodeDecoder", 6)},
                     {"multi_code_decoder", decoderDump(repo, "MultiCodeDecoder", 16)}});
}

}  // namespace
