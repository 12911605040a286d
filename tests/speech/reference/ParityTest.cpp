// A small random checkpoint in the official layout, converted, run through
// our runtime as the engine runs it, against the PyTorch reference of the
// official model (parity.py, float64). The checkpoint is sharded and mixes
// BF16, F16 and F32 tensors, so the converter honours each tensor's dtype.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "speech/components/KVCache.h"
#include "speech/components/Qwen3SpeechDecoder.h"
#include "speech/runtime/Model.h"
#include "speech/tokenizer/Tokenizer.h"
#include "tests/speech/reference/CheckpointFixture.h"
#include "tools/speech/runtime/convert-qwen3-tts/Converter.h"

using namespace speech::runtime;
using base::Json;
using parity_test::checkpoint;
using parity_test::referenceCases;
using parity_test::scratch;

namespace {

std::string mixedCheckpoint() {
  return checkpoint("mixed", "--seed 3 --shards 3 --dtypes mixed --tokenizer-files vocab");
}

std::string formatName(tools::WeightFormat format) {
  switch (format) {
    case tools::WeightFormat::w8: return "w8";
    case tools::WeightFormat::w4: return "w4";
    case tools::WeightFormat::fp16: return "fp16";
  }
  return "?";
}

std::string converted(tools::WeightFormat format) {
  const std::string out = scratch() / ("repo-" + formatName(format));
  if (!base::isFolder(out)) tools::convertCheckpoint(mixedCheckpoint(), out, format);
  return out;
}

std::shared_ptr<const Model> load(const std::string& repo, const std::string& component, const std::string& variant,
                                  const std::string& name) {
  return Model::load(repo + "/qwen3_tts/" + component + "/12hz-0.6b-customvoice/" + variant + "/" + name + ".mlmodelc");
}

// The largest difference between `got` and `want`, as a share of the largest
// |want| (so the tolerances hold for any scale of the random weights).
struct Error {
  double absolute = 0, scale = 0;
  double relative() const { return scale > 0 ? absolute / scale : absolute; }
  void add(const std::vector<float>& got, const Json& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      absolute = std::max(absolute, std::fabs(double(got[i]) - want[i].get<double>()));
      scale = std::max(scale, std::fabs(want[i].get<double>()));
    }
  }
};

std::vector<float> valuesOf(const MultiArray& array) {
  std::vector<float> values(size_t(array.count()));
  for (int64_t i = 0; i < array.count(); ++i) values[size_t(i)] = float(array.value(i));
  return values;
}

MultiArray embedInput(const Json& row) {
  MultiArray input({1, int64_t(row.size()), 1, 1}, ElementType::float16);
  for (size_t i = 0; i < row.size(); ++i) input.setValue(int64_t(i), row[i].get<double>());
  return input;
}

// A one-token model over the case's ids.
Error oneToken(const Model& model, const Json& cases) {
  Error error;
  for (size_t i = 0; i < cases["ids"].size(); ++i) {
    MultiArray id({1}, ElementType::int32);
    id.data<int32_t>()[0] = cases["ids"][i].get<int32_t>();
    error.add(valuesOf(model.predict({{"input_ids", id}}).at("input_embeds")), cases["outputs"][i]);
  }
  return error;
}

// A decoder stepped over the case's inputs with the engine's cache; `check`
// compares step t's outputs.
void stepped(const Model& model, const Json& inputs, const std::function<void(size_t, const FeatureMap&)>& check) {
  const Shape shape = model.description().input("key_cache")->shape;
  speech::KVCache cache(shape[1], shape[3], false);
  for (size_t t = 0; t < inputs.size(); ++t) {
    FeatureMap features{{"input_embeds", embedInput(inputs[t])},
                        {"cache_length", cache.makeCacheLengthArray()},
                        {"kv_cache_update_mask", cache.kvCacheUpdateMask},
                        {"key_padding_mask", cache.keyPaddingMask},
                        {"key_cache", *cache.keyCache},
                        {"value_cache", *cache.valueCache}};
    FeatureMap outputs = model.predict(features);
    check(t, outputs);
    cache.update(&outputs.at("key_cache_updates"), &outputs.at("value_cache_updates"));
  }
}

// Every model of a converted repository but the speech decoder, per output.
std::vector<std::pair<std::string, Error>> componentErrors(const std::string& repo, const Json& cases) {
  std::vector<std::pair<std::string, Error>> errors;
  errors.emplace_back("text projector",
                      oneToken(*load(repo, "text_projector", "W8A16", "TextProjector"), cases["text_projector"]));
  errors.emplace_back("code embedder",
                      oneToken(*load(repo, "code_embedder", "W16A16", "CodeEmbedder"), cases["code_embedder"]));
  errors.emplace_back("multi-code embedder", oneToken(*load(repo, "multi_code_embedder", "W16A16", "MultiCodeEmbedder"),
                                                      cases["multi_code_embedder"]));
  Error logits, hidden;
  const Json& decoder = cases["code_decoder"];
  stepped(*load(repo, "code_decoder", "W8A16-stateful", "CodeDecoder"), decoder["inputs"],
          [&](size_t t, const FeatureMap& out) {
            logits.add(valuesOf(out.at("logits")), decoder["logits"][t]);
            hidden.add(valuesOf(out.at("hidden_states")), decoder["hidden_states"][t]);
          });
  errors.emplace_back("code decoder logits", logits);
  errors.emplace_back("code decoder hidden states", hidden);
  Error heads;
  const Json& predictor = cases["multi_code_decoder"];
  stepped(*load(repo, "multi_code_decoder", "W8A16", "MultiCodeDecoder"), predictor["inputs"],
          [&](size_t t, const FeatureMap& out) {
            // Head t - 1 is read after input t.
            if (t == 0) return;
            const MultiArray& all = out.at("all_logits");
            const int64_t vocabulary = all.shape()[2];
            std::vector<float> row(static_cast<size_t>(vocabulary));
            for (int64_t v = 0; v < vocabulary; ++v) row[size_t(v)] = float(all.value(int64_t(t - 1) * vocabulary + v));
            heads.add(row, predictor["head_logits"][t - 1]);
          });
  errors.emplace_back("multi-code decoder heads", heads);
  return errors;
}

// Tolerances, as a share of the largest reference value. fp16 weights hold
// the BF16 values exactly; what remains is our half-float activations and
// caches (11 significant bits): measured below 1e-3. 8-bit weights add about
// 1% of a row's largest value per weight.
constexpr double FP16_TOLERANCE = 4e-3;
constexpr double W8_TOLERANCE = 4e-2;
// 4-bit layers add about 9% of a layer's output to each layer (a step of an
// eighth of a group's largest value); measured on the two-layer decoders: code
// decoder logits 0.15, hidden states 0.12, code predictor heads 0.23. The
// tolerances leave half again; a misread layout gives errors near 1. Only
// the decoders change: the other models hold the w8 bound.
double w4Tolerance(const std::string& component) {
  if (component == "code decoder logits") return 0.22;
  if (component == "code decoder hidden states") return 0.18;
  if (component == "multi-code decoder heads") return 0.34;
  return W8_TOLERANCE;
}

TEST(Parity, EveryConvertedModelAgreesWithTheReference) {
  const Json cases = referenceCases(mixedCheckpoint(), "components");
  for (auto format : {tools::WeightFormat::fp16, tools::WeightFormat::w8, tools::WeightFormat::w4}) {
    const std::string label = formatName(format);
    for (const auto& [component, error] : componentErrors(converted(format), cases)) {
      const double tolerance = format == tools::WeightFormat::fp16 ? FP16_TOLERANCE
                               : format == tools::WeightFormat::w8 ? W8_TOLERANCE
                                                                   : w4Tolerance(component);
      std::cout << label << " " << component << ": max error " << error.absolute << " of " << error.scale << " ("
                << error.relative() << ")\n";
      EXPECT_LT(error.relative(), tolerance) << label << " " << component;
    }
  }
}

// The speech decoder one frame at a time through the engine's component and
// cache, as the server decodes, against the official decoder over the whole
// sequence: from the first frame (zero padding at the start) and past the
// 72-frame attention window, with the pre-convolution's history.
std::vector<double> frameErrors(const std::string& repo, const Json& cases, int64_t samples) {
  speech::Qwen3SpeechDecoder decoder;
  decoder.loadModel(repo + "/qwen3_tts/speech_decoder/12hz-0.6b-customvoice/W8A16/SpeechDecoder.mlmodelc",
                    speech::ComputeUnits::cpuOnly);
  speech::SpeechDecoderCache cache = decoder.makeCache();
  std::vector<double> errors;
  const Json& audio = cases["audio"];
  for (size_t f = 0; f < cases["codes"].size(); ++f) {
    std::vector<int32_t> codes = cases["codes"][f].get<std::vector<int32_t>>();
    std::vector<float> got = decoder.decodeFrame(codes, cache);
    double error = 0;
    for (int64_t i = 0; i < samples; ++i)
      error = std::max(error, std::fabs(double(got[size_t(i)]) - audio[f * size_t(samples) + size_t(i)].get<double>()));
    errors.push_back(error);
  }
  return errors;
}

TEST(Parity, StreamingSpeechDecodingEqualsTheWholeSequence) {
  const Json cases = referenceCases(mixedCheckpoint(), "speech")["speech_decoder"];
  ASSERT_GT(cases["codes"].size(), 80u);  // past the attention window
  double rms = 0;
  for (const auto& v : cases["audio"]) rms += v.get<double>() * v.get<double>();
  rms = std::sqrt(rms / double(cases["audio"].size()));
  // Without the pre-convolution's history the reference differs by up to 1.0
  // from frame 1, without the window by 0.013 from frame 72, without the
  // zero padding by 0.087 in frames 0 to 7.
  for (auto [format, tolerance, label] :
       {std::tuple{tools::WeightFormat::fp16, 4e-3, "fp16"}, std::tuple{tools::WeightFormat::w8, 4e-2, "w8"}}) {
    std::vector<double> errors = frameErrors(converted(format), cases, 1920);
    const double worst = *std::max_element(errors.begin(), errors.end());
    const double late = *std::max_element(errors.begin() + 72, errors.end());
    const double early = *std::max_element(errors.begin(), errors.begin() + 8);
    std::cout << label << " speech decoder: max sample error " << worst << " (frames 0-7 " << early
              << ", from frame 72 " << late << "), audio rms " << rms << "\n";
    EXPECT_LT(worst, tolerance) << label;
  }
}

base::Json modelJson(const std::string& repo, const std::string& component, const std::string& variant,
                     const std::string& name) {
  return *base::parseJson(*base::readFile(repo + "/qwen3_tts/" + component + "/12hz-0.6b-customvoice/" + variant +
                                          "/" + name + ".mlmodelc/model.json"));
}

// In w4 the two decoders' layer matrices are 4-bit where their rows split
// into groups of 64 (the predictor's down projection, 96 wide here, stays
// int8); their heads and the other four models are those of w8.
TEST(Parity, FourBitConversionChangesOnlyTheDecoderLayers) {
  const std::string w8 = converted(tools::WeightFormat::w8), w4 = converted(tools::WeightFormat::w4);
  const std::tuple<const char*, const char*, const char*> models[] = {
      {"text_projector", "W8A16", "TextProjector"},       {"code_embedder", "W16A16", "CodeEmbedder"},
      {"multi_code_embedder", "W16A16", "MultiCodeEmbedder"}, {"speech_decoder", "W8A16", "SpeechDecoder"},
      {"code_decoder", "W8A16-stateful", "CodeDecoder"},  {"multi_code_decoder", "W8A16", "MultiCodeDecoder"}};
  for (const auto& [component, variant, name] : models) {
    const Json four = modelJson(w4, component, variant, name), eight = modelJson(w8, component, variant, name);
    const bool decoder = std::string(component).find("code_decoder") != std::string::npos;
    EXPECT_EQ(four["weights"]["checksum"] == eight["weights"]["checksum"], !decoder) << component;
    if (!decoder) continue;
    int fourBit = 0;
    for (const Json& tensor : four["tensors"]) {
      const std::string tensorName = tensor["name"].get<std::string>(), type = tensor["type"].get<std::string>();
      const bool layer = tensorName.rfind("layers.", 0) == 0 && tensorName.find("norm") == std::string::npos &&
                         tensorName.size() > 7 && tensorName.substr(tensorName.size() - 7) == ".weight";
      const bool narrow = std::string(component) == "multi_code_decoder" && tensorName.find("mlp.down") != std::string::npos;
      if (tensorName.find(".scales") != std::string::npos) continue;
      EXPECT_EQ(type, layer && !narrow ? "int4" : tensorName.find("norm") != std::string::npos ? "float16" : "int8")
          << component << " " << tensorName;
      fourBit += type == "int4";
    }
    EXPECT_EQ(fourBit, std::string(component) == "code_decoder" ? 2 * 7 : 2 * 6) << component;
  }
}

// A checkpoint with vocab.json and merges.txt instead of tokenizer.json: the
// converter's tokenizer.json encodes as the original.
TEST(Parity, TheTokenizerMadeFromVocabularyAndMergesEncodesAsTheOriginal) {
  auto original = ferrule::Tokenizer::fromFile(parity_test::QWEN_TOKENIZER);
  auto made = ferrule::Tokenizer::fromFolder(converted(tools::WeightFormat::w8));
  for (const std::string text :
       {"Hello there, world!", "Numbers 12345 and  spaces\n\nnew lines", "<|im_start|>assistant\nSpeak.<|im_end|>",
        "Gr\xc3\xbc\xc3\x9f"
        "e, \xe4\xbd\xa0\xe5\xa5\xbd"})
    EXPECT_EQ(made.encode(text), original.encode(text)) << text;
}

}  // namespace
