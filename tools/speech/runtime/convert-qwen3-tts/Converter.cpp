/*
 * Converts a speech checkpoint into a repository of six model folders and the tokenizer files.
 * convertCheckpoint reads the configs, opens the talker and codec checkpoints, and runs one
 * function per component. Such a function takes its sizes from the config, declares inputs and
 * outputs on the ModelFolderWriter, and passes tensors through a Store, which checks their range
 * and picks the stored type. The three transformers share Stack for sizes and layer names. Because
 * Checkpoint::read demands an exact shape, a config that disagrees with the weights stops the
 * conversion.
 */
#include "tools/speech/runtime/convert-qwen3-tts/Converter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/Files.h"
#include "base/Json.h"
#include "speech/runtime/Float16.h"
#include "speech/runtime/Kernels.h"
#include "speech/runtime/ModelFolderWriter.h"
#include "tools/speech/runtime/convert-qwen3-tts/Checkpoint.h"
#include "tools/speech/runtime/convert-qwen3-tts/TokenizerFiles.h"

namespace tools {

using base::Json;
using speech::runtime::ElementType;
using speech::runtime::Float16;
using speech::runtime::ModelFolderWriter;
using speech::runtime::WeightType;
using Shape = std::vector<int64_t>;

namespace {

const char* const VERSION = "12hz-0.6b-customvoice";
constexpr int64_t GROUP = 32;  // values per int8 scale
// Values per scale of the 4-bit layer matrices: twice the int8 group, so the
// scales add 0.03 bytes a value rather than 0.06 and a step widens half as
// many groups (the step is what 4-bit is for); README.md has the figures.
constexpr int64_t FOUR_BIT_GROUP = 64;
// The largest finite half float, (2 - 2^-10) x 2^15. Larger values have no finite half-float form,
// so checkRange refuses them.
constexpr float HALF_MAX = 65504.0f;

Json readConfig(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) throw ConversionError(path + ": cannot read");
  auto json = base::parseJsonObject(*text);
  if (!json) throw ConversionError(path + ": not a JSON object");
  return *json;
}

// A member of a config object, named in errors by its path.
const Json& member(const Json& object, const std::string& key, const std::string& where) {
  // A JSON null counts as missing. The result refers into `object`, which must therefore outlive
  // it; convertCheckpoint keeps both parsed files alive for this reason.
  if (!object.is_object() || !object.contains(key) || object[key].is_null())
    throw ConversionError(where + ": \"" + key + "\" is missing");
  return object[key];
}
int64_t integer(const Json& object, const std::string& key, const std::string& where) {
  const Json& value = member(object, key, where);
  if (!value.is_number_integer()) throw ConversionError(where + ": \"" + key + "\" is not an integer");
  return value.get<int64_t>();
}
int64_t integer(const Json& object, const std::string& key, const std::string& where, int64_t fallback) {
  // The fallback covers only an absent or null key. A value of the wrong type still throws through
  // the other overload, so a damaged config isn't papered over by a default.
  return object.contains(key) && !object[key].is_null() ? integer(object, key, where) : fallback;
}
double number(const Json& object, const std::string& key, const std::string& where) {
  const Json& value = member(object, key, where);
  // Whole numbers are accepted as well, so a rope_theta written as 10000 or as 10000.0 reads the
  // same.
  if (!value.is_number()) throw ConversionError(where + ": \"" + key + "\" is not a number");
  return value.get<double>();
}
void require(bool condition, const std::string& message) {
  if (!condition) throw ConversionError(message);
}

// A model folder being written, in the chosen weight format.
class Store {
 public:
  // The format is fixed for the whole folder, but it is only a preference: each tensor falls back
  // to a wider type when its row length doesn't divide into groups. Call finish() once, after the
  // last tensor.
  Store(const std::string& folder, const std::string& architecture, WeightFormat format)
      : writer_(folder, architecture), format_(format) {}
  ModelFolderWriter& writer() { return writer_; }

  // "<name>.weight" of `shape` (rows first): int8 with a scale per 32 values
  // of a row in the w8 format when the rows split into whole groups, else
  // half floats. `source` names the checkpoint tensor in errors.
  void matrix(const std::string& name, const Shape& shape, const std::vector<float>& values,
              const std::string& source) {
    // This must come before quantizing. std::max ignores a NaN on its right side, so a NaN would
    // not show up in the group's scale and would then be converted to an integer.
    checkRange(values, source);
    // Everything after the first dimension counts as one row, so a convolution of shape {out, 3,
    // 512} has rows of 1536 values, and a group may span what were separate taps.
    const int64_t rows = shape[0], cols = int64_t(values.size()) / rows;
    // Rows of 1024 split into 32 groups; rows of 1000 leave 8 values over and the whole tensor is
    // stored as half floats instead. No group ever crosses from one row into the next.
    if (format_ == WeightFormat::fp16 || cols % GROUP != 0) {
      halves(name + ".weight", shape, values, source);
      return;
    }
    std::vector<int8_t> quantized(values.size());
    std::vector<Float16> scales(size_t(rows * (cols / GROUP)));
    for (size_t g = 0; g < scales.size(); ++g) {
      const float* group = values.data() + g * GROUP;
      float largest = 0;
      for (int64_t i = 0; i < GROUP; ++i) largest = std::max(largest, std::fabs(group[i]));
      // The scale is rounded to half first and read back, so that the levels are computed against
      // the very value stored beside them. With a largest magnitude of 1.27 the scale is near
      // 0.01, so 0.5 becomes 50 and -1.27 becomes -127.
      scales[g] = speech::runtime::toHalf(largest / 127.0f);
      const float scale = speech::runtime::toFloat(scales[g]);
      // The clamp covers a scale that was rounded down, which can push the largest value past 127.
      // A zero scale, as an all-zero group gives, writes zeros rather than dividing by zero.
      for (int64_t i = 0; i < GROUP; ++i)
        quantized[g * GROUP + size_t(i)] =
            int8_t(scale > 0 ? std::clamp(std::nearbyint(group[i] / scale), -127.0f, 127.0f) : 0.0f);
    }
    writer_.addTensor(name + ".weight", WeightType::int8, shape, quantized.data());
    writer_.addTensor(name + ".scales", WeightType::float16, {rows, cols / GROUP}, scales.data());
  }
  // A transformer layer's matrix: in the w4 format 4-bit with a scale per
  // FOUR_BIT_GROUP values when the rows split into whole groups, else as
  // matrix() writes it.
  void layerMatrix(const std::string& name, const Shape& shape, const std::vector<float>& values,
                   const std::string& source) {
    const int64_t rows = shape[0], cols = int64_t(values.size()) / rows;
    // Falling back to matrix() still allows int8, since its groups are half as long: rows of 96
    // don't split into 64s but do split into three groups of 32, while rows of 100 end up as half
    // floats.
    if (format_ != WeightFormat::w4 || cols % FOUR_BIT_GROUP != 0) return matrix(name, shape, values, source);
    checkRange(values, source);
    // The levels take one byte each here and are packed two to a byte afterwards. The row length
    // is a multiple of 64, so the halved size is exact: 1024 values become 512 bytes and 16
    // scales.
    std::vector<int8_t> levels(values.size());
    std::vector<Float16> scales(size_t(rows * (cols / FOUR_BIT_GROUP)));
    for (size_t g = 0; g < scales.size(); ++g)
      scales[g] = fourBitGroup(values.data() + g * FOUR_BIT_GROUP, levels.data() + g * FOUR_BIT_GROUP);
    std::vector<uint8_t> packed(values.size() / 2);
    speech::runtime::packInt4(levels.data(), int64_t(levels.size()), FOUR_BIT_GROUP, packed.data());
    writer_.addTensor(name + ".weight", WeightType::int4, shape, packed.data());
    writer_.addTensor(name + ".scales", WeightType::float16, {rows, cols / FOUR_BIT_GROUP}, scales.data());
  }
  // A weight matrix with its bias "<name>.bias" (zeros when `bias` is empty).
  void linear(const std::string& name, const Shape& shape, const std::vector<float>& weight, std::vector<float> bias,
              const std::string& source) {
    matrix(name, shape, weight, source);
    // A bias tensor is written even when the checkpoint has none, so every layer stored through
    // linear() has the same pair of names. Its length is the row count, one value per output.
    if (bias.empty()) bias.assign(size_t(shape[0]), 0.0f);
    halves(name + ".bias", {shape[0]}, bias, source);
  }
  void halves(const std::string& name, const Shape& shape, const std::vector<float>& values,
              const std::string& source) {
    // `name` is stored as given, whereas matrix(), layerMatrix() and linear() append their own
    // suffixes; callers here pass the full tensor name, such as "norm.weight".
    checkRange(values, source);
    std::vector<Float16> packed(values.size());
    speech::runtime::floatToHalf(values.data(), packed.data(), values.size());
    writer_.addTensor(name, WeightType::float16, shape, packed.data());
  }
  void finish() { writer_.finish(); }

 private:
  // One group's levels (-8 to 7) and scale. The value of largest magnitude
  // becomes -8 (the scale takes its sign), so the group has sixteen levels
  // rather than the fifteen of a scale of largest / 7: about 10% less error
  // on the layers' values (README.md).
  static Float16 fourBitGroup(const float* values, int8_t* levels) {
    // Keeps the signed value, not its magnitude, because the sign decides the sign of the scale.
    // On a tie the first value wins, since the comparison is strict.
    float largest = 0;
    for (int64_t i = 0; i < FOUR_BIT_GROUP; ++i)
      if (std::fabs(values[i]) > std::fabs(largest)) largest = values[i];
    // If the largest value is 0.8, the scale is about -0.1: 0.8 becomes -8 and -0.4 becomes 4. A
    // -0.8 in the same group would be 8, which the clamp below lowers to 7, so it reads back as
    // about -0.7.
    const Float16 scale = speech::runtime::toHalf(largest / -8.0f);
    const float step = speech::runtime::toFloat(scale);
    // The test is for nonzero rather than positive, because the step is negative whenever the
    // largest value is positive.
    for (int64_t i = 0; i < FOUR_BIT_GROUP; ++i)
      levels[i] = int8_t(step != 0 ? std::clamp(std::nearbyint(values[i] / step), -8.0f, 7.0f) : 0.0f);
    return scale;
  }
  static void checkRange(const std::vector<float>& values, const std::string& source) {
    // The finiteness test is needed as well as the limit: comparing a NaN with HALF_MAX is false,
    // so the limit alone would let it through.
    for (float v : values)
      if (!std::isfinite(v) || std::fabs(v) > HALF_MAX)
        throw ConversionError("tensor " + source + " holds " + std::to_string(v) + ", outside the half-float range");
  }
  ModelFolderWriter writer_;
  WeightFormat format_;
};

// The sizes of one transformer stack, from its config object.
struct Stack {
  int64_t layers, width, heads, kvHeads, headDim, ffn;
  double eps, theta;

  static Stack from(const Json& c, const std::string& where) {
    Stack s;
    s.layers = integer(c, "num_hidden_layers", where);
    s.width = integer(c, "hidden_size", where);
    s.heads = integer(c, "num_attention_heads", where);
    // Without its own count, the stack has one key/value head per query head, meaning no sharing.
    s.kvHeads = integer(c, "num_key_value_heads", where, s.heads);
    // This has to precede the next line, where width / heads is evaluated as an argument even if
    // head_dim is present; zero heads would divide by zero.
    require(s.heads > 0 && s.width > 0, where + ": empty transformer sizes");
    // head_dim may differ from width / heads, so the attention matrices in convert() are sized by
    // heads x headDim and never assume that this equals the width.
    s.headDim = integer(c, "head_dim", where, s.width / s.heads);
    s.ffn = integer(c, "intermediate_size", where);
    s.eps = number(c, "rms_norm_eps", where);
    s.theta = number(c, "rope_theta", where);
    // Both settings are checked only when present. The layers are written as SwiGLU blocks without
    // attention biases, so another activation would compute something else and set biases would be
    // dropped silently.
    if (c.contains("hidden_act")) require(c["hidden_act"] == "silu", where + ": hidden_act is not \"silu\"");
    if (c.contains("attention_bias")) require(c["attention_bias"] == false, where + ": attention_bias is set");
    return s;
  }
  // Values one position adds to the key cache, and as many to the value cache, over all layers: 4
  // layers with 2 key/value heads of 64 give 512.
  int64_t cacheDim() const { return layers * kvHeads * headDim; }

  void config(ModelFolderWriter& writer, int64_t maxSeq) const {
    writer.setTransformerConfig(layers, width, heads, kvHeads, headDim, ffn, maxSeq, eps, theta);
  }

  // The layers under `prefix` ("talker.model.", ...): norms, attention (with
  // q/k norms or layer scales as the stack has them), SwiGLU.
  void convert(const Checkpoint& from, Store& to, const std::string& prefix, bool qkNorm, bool layerScale) const {
    for (int64_t i = 0; i < layers; ++i) {
      const std::string p = prefix + "layers." + std::to_string(i) + ".", q = "layers." + std::to_string(i) + ".";
      // One shape serves for both reading and writing, because a PyTorch linear weight is already
      // stored as outputs by inputs. Only these matrices go through layerMatrix(), so only they
      // can become 4-bit.
      auto copy = [&](const std::string& official, const std::string& ours, const Shape& shape) {
        to.layerMatrix(ours, shape, from.read(p + official, shape), p + official);
      };
      // One-dimensional weights remain half floats in every format; they are too small for the
      // saving to matter.
      auto vector = [&](const std::string& official, const std::string& ours, int64_t n) {
        to.halves(ours, {n}, from.read(p + official, {n}), p + official);
      };
      vector("input_layernorm.weight", q + "input_norm.weight", width);
      copy("self_attn.q_proj.weight", q + "attn.q", {heads * headDim, width});
      copy("self_attn.k_proj.weight", q + "attn.k", {kvHeads * headDim, width});
      copy("self_attn.v_proj.weight", q + "attn.v", {kvHeads * headDim, width});
      // The output projection runs the other way, from the joined heads back to the width, so its
      // dimensions are the reverse of the query matrix's.
      copy("self_attn.o_proj.weight", q + "attn.o", {width, heads * headDim});
      // The talker and the code predictor have these norms and no layer scales; the codec's
      // transformer has layer scales and no such norms. Each caller states which, since a wrong
      // flag either asks for absent tensors or leaves present ones out.
      if (qkNorm) {
        vector("self_attn.q_norm.weight", q + "attn.q_norm.weight", headDim);
        vector("self_attn.k_norm.weight", q + "attn.k_norm.weight", headDim);
      }
      vector("post_attention_layernorm.weight", q + "post_attention_norm.weight", width);
      copy("mlp.gate_proj.weight", q + "mlp.gate", {ffn, width});
      copy("mlp.up_proj.weight", q + "mlp.up", {ffn, width});
      copy("mlp.down_proj.weight", q + "mlp.down", {width, ffn});
      if (layerScale) {
        vector("self_attn_layer_scale.scale", q + "attn_layer_scale", width);
        vector("mlp_layer_scale.scale", q + "mlp_layer_scale", width);
      }
    }
  }
};

// Voice ids are the checkpoint's speaker names with hyphens for underscores.
std::string voiceId(std::string name) {
  // Letters are lowered too, so "Some_Voice" becomes "some-voice". Speakers and dialects both use
  // this function, which keeps their keys equal for the same voice.
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c == '_' ? '-' : char(std::tolower(c)); });
  return name;
}

// Holds references only. The checkpoints and configs live in convertCheckpoint until the last step
// has run, and a Sources must not outlast them.
struct Sources {
  const Checkpoint& talker;
  const Checkpoint& codec;
  const Json& config;        // config.json
  const Json& talkerConfig;  // its talker_config
  const Json& codecConfig;   // speech_tokenizer/config.json's decoder_config
  WeightFormat format;
};

// The interface shared by both embedders: one id in, one vector of `width` half floats out. Ids
// are row numbers, so they must lie below `rows`.
void embedderConfig(ModelFolderWriter& w, int64_t rows, int64_t width) {
  w.config()["rows"] = rows;
  w.config()["width"] = width;
  w.addInput("input_ids", ElementType::int32, {1});
  w.addOutput("input_embeds", ElementType::float16, {1, width, 1, 1});
}

void textProjector(const Sources& s, const std::string& folder) {
  const std::string where = "config.json talker_config";
  const int64_t vocabulary = integer(s.talkerConfig, "text_vocab_size", where);
  const int64_t text = integer(s.talkerConfig, "text_hidden_size", where);
  const int64_t width = integer(s.talkerConfig, "hidden_size", where);
  Store store(folder, "text_projector", s.format);
  auto& w = store.writer();
  w.setDescription("Converted from the official checkpoint: text token -> embedding through a two-layer SiLU MLP.");
  w.config()["vocabulary"] = vocabulary;
  w.config()["text_width"] = text;
  // The hidden layer is as wide as the text table, which is why fc1 is square; only fc2 changes
  // the width to the talker's.
  w.config()["hidden"] = text;
  w.config()["width"] = width;
  // These ids sit at the top level of config.json, unlike the sizes above, which come from its
  // talker_config.
  w.config()["text_ids"] = {{"pad", integer(s.config, "tts_pad_token_id", "config.json")},
                            {"bos", integer(s.config, "tts_bos_token_id", "config.json")},
                            {"eos", integer(s.config, "tts_eos_token_id", "config.json")}};
  w.addInput("input_ids", ElementType::int32, {1});
  w.addOutput("input_embeds", ElementType::float16, {1, width, 1, 1});
  const std::string table = "talker.model.text_embedding.weight", p = "talker.text_projection.";
  // The table is stored through matrix(), so it is int8 in w4 as well as in w8; 4-bit is kept for
  // transformer layers.
  store.matrix("text_embedding", {vocabulary, text}, s.talker.read(table, {vocabulary, text}), table);
  store.linear("fc1", {text, text}, s.talker.read(p + "linear_fc1.weight", {text, text}),
               s.talker.read(p + "linear_fc1.bias", {text}), p + "linear_fc1.weight");
  store.linear("fc2", {width, text}, s.talker.read(p + "linear_fc2.weight", {width, text}),
               s.talker.read(p + "linear_fc2.bias", {width}), p + "linear_fc2.weight");
  store.finish();
}

void codeEmbedder(const Sources& s, const std::string& folder) {
  const std::string where = "config.json talker_config";
  const int64_t rows = integer(s.talkerConfig, "vocab_size", where),
                width = integer(s.talkerConfig, "hidden_size", where);
  // Half floats whatever format was asked for, which agrees with the W16A16 variant this component
  // is filed under.
  Store store(folder, "embedder", WeightFormat::fp16);
  store.writer().setDescription("Converted from the official checkpoint: codec id -> embedding.");
  embedderConfig(store.writer(), rows, width);
  const std::string name = "talker.model.codec_embedding.weight";
  store.halves("embedding.weight", {rows, width}, s.talker.read(name, {rows, width}), name);
  store.finish();
}

void multiCodeEmbedder(const Sources& s, const std::string& folder) {
  const std::string where = "config.json talker_config";
  const int64_t width = integer(s.talkerConfig, "hidden_size", where);
  const int64_t groups = integer(s.talkerConfig, "num_code_groups", where);
  const int64_t codes =
      integer(member(s.talkerConfig, "code_predictor_config", where), "vocab_size", where + ".code_predictor_config");
  Store store(folder, "embedder", WeightFormat::fp16);
  store.writer().setDescription("Converted from the official checkpoint: code of codebook k + 1 at row code + k x " +
                                std::to_string(codes) + " -> embedding.");
  // The first codebook has its own embedder, so one table fewer than there are code groups is
  // stacked: 16 groups of 2048 codes give 15 x 2048 = 30720 rows.
  embedderConfig(store.writer(), (groups - 1) * codes, width);
  std::vector<float> stacked;
  // The tables must be appended in codebook order, because the row formula in the description
  // depends on it: with 2048 codes, code 5 at k = 2 is row 5 + 2 x 2048 = 4101. The vectors have
  // the talker's width, although the tables are stored under the code predictor.
  for (int64_t k = 0; k + 1 < groups; ++k) {
    auto table =
        s.talker.read("talker.code_predictor.model.codec_embedding." + std::to_string(k) + ".weight", {codes, width});
    stacked.insert(stacked.end(), table.begin(), table.end());
  }
  store.halves("embedding.weight", {(groups - 1) * codes, width}, stacked,
               "talker.code_predictor.model.codec_embedding.*.weight");
  store.finish();
}

// The ids the engine reads from the code decoder's config: codec ids,
// speakers, languages and the dialect voices' languages.
Json codecIds(const Json& t) {
  const std::string where = "config.json talker_config";
  // None of these has a fallback, so a config without one of them fails here, at conversion,
  // rather than when the engine looks for the id.
  Json ids = {{"pad", integer(t, "codec_pad_id", where)},
              {"bos", integer(t, "codec_bos_id", where)},
              {"eos", integer(t, "codec_eos_token_id", where)},
              {"think", integer(t, "codec_think_id", where)},
              {"nothink", integer(t, "codec_nothink_id", where)},
              {"think_bos", integer(t, "codec_think_bos_id", where)},
              {"think_eos", integer(t, "codec_think_eos_id", where)}};
  return ids;
}

void codeDecoder(const Sources& s, const std::string& folder) {
  const std::string where = "config.json talker_config";
  const Json& t = s.talkerConfig;
  const Stack stack = Stack::from(t, where);
  // The model is described without an attention window, so a checkpoint that relies on one is
  // refused. An absent setting counts as off.
  if (t.contains("use_sliding_window")) require(t["use_sliding_window"] != true, where + ": use_sliding_window is set");
  // The cache length is chosen here and doesn't come from the config. It must be the same in the
  // transformer config and in the cache inputs, hence the shared constant.
  const int64_t vocabulary = integer(t, "vocab_size", where), maxSeq = 256;
  Store store(folder, "qwen3_code_decoder", s.format);
  auto& w = store.writer();
  w.setDescription("Converted from the official checkpoint: the talker's step over a cache passed in as arrays.");
  stack.config(w, maxSeq);
  auto& c = w.config();
  c["vocabulary"] = vocabulary;
  c["codec_ids"] = codecIds(t);
  Json speakers = Json::object(), languages = Json::object(), dialects = Json::object();
  // Speaker names are normalized by voiceId(), while language names are kept exactly as the config
  // spells them.
  for (const auto& [name, id] : member(t, "spk_id", where).items()) speakers[voiceId(name)] = id;
  for (const auto& [name, id] : member(t, "codec_language_id", where).items()) languages[name] = id;
  // Entries that aren't strings mean that the voice has no dialect, and are skipped. A dialect's
  // name is looked up among `languages`, so that loop must run first; a dialect with no language
  // id stops the conversion.
  if (t.contains("spk_is_dialect") && t["spk_is_dialect"].is_object())
    for (const auto& [name, dialect] : t["spk_is_dialect"].items())
      if (dialect.is_string()) dialects[voiceId(name)] = integer(languages, dialect.get<std::string>(), where);
  c["speakers"] = speakers;
  c["languages"] = languages;
  c["dialects"] = dialects;
  w.addInput("input_embeds", ElementType::float16, {1, stack.width, 1, 1});
  w.addCacheInputs(stack.cacheDim(), maxSeq);
  w.addOutput("logits", ElementType::float16, {1, 1, vocabulary});
  // The hidden state is an output beside the logits because the multi-code decoder starts its
  // frame from it.
  w.addOutput("hidden_states", ElementType::float16, {1, stack.width, 1, 1});
  w.addCacheOutputs(stack.cacheDim());
  stack.convert(s.talker, store, "talker.model.", true, false);
  store.halves("norm.weight", {stack.width}, s.talker.read("talker.model.norm.weight", {stack.width}),
               "talker.model.norm.weight");
  // The head isn't a transformer layer, so it goes through matrix() and stays int8 in w4.
  store.matrix("codec_head", {vocabulary, stack.width},
               s.talker.read("talker.codec_head.weight", {vocabulary, stack.width}), "talker.codec_head.weight");
  store.finish();
}

void multiCodeDecoder(const Sources& s, const std::string& folder) {
  const std::string where = "config.json talker_config.code_predictor_config";
  const Json& p = member(s.talkerConfig, "code_predictor_config", "config.json talker_config");
  const Stack stack = Stack::from(p, where);
  const int64_t talkerWidth = integer(s.talkerConfig, "hidden_size", "config.json talker_config");
  // The talker's hidden state and code embeddings enter this model directly, with no place for a
  // projection between them. The widths must therefore agree, and a checkpoint that carries a
  // projection tensor is refused even if they do.
  require(!s.talker.has("talker.code_predictor.small_to_mtp_projection.weight") && stack.width == talkerWidth,
          "the code predictor is " + std::to_string(stack.width) + " wide and the talker " +
              std::to_string(talkerWidth) +
              " (talker.code_predictor.small_to_mtp_projection): such a checkpoint is not supported");
  const int64_t groups = integer(s.talkerConfig, "num_code_groups", "config.json talker_config");
  // A much shorter cache than the code decoder's is enough, since it only has to span the steps of
  // one frame, sixteen for 16 code groups.
  const int64_t codes = integer(p, "vocab_size", where), maxSeq = 64;
  Store store(folder, "qwen3_multi_code_decoder", s.format);
  auto& w = store.writer();
  w.setDescription("Converted from the official checkpoint: the code predictor's step, one head per further codebook.");
  stack.config(w, maxSeq);
  // One head fewer than there are code groups, because the first code of a frame comes from the
  // code decoder.
  w.config()["output_heads"] = groups - 1;
  w.config()["vocabulary"] = codes;
  w.addInput("input_embeds", ElementType::float16, {1, stack.width, 1, 1});
  w.addCacheInputs(stack.cacheDim(), maxSeq);
  w.addOutput("all_logits", ElementType::float16, {1, groups - 1, codes});
  w.addCacheOutputs(stack.cacheDim());
  stack.convert(s.talker, store, "talker.code_predictor.model.", true, false);
  store.halves("norm.weight", {stack.width}, s.talker.read("talker.code_predictor.model.norm.weight", {stack.width}),
               "talker.code_predictor.model.norm.weight");
  std::vector<float> heads;
  // Stacking the heads makes all of them one matrix product. Head k occupies rows k x codes up to
  // (k + 1) x codes, which is what lets the flat result be read as the {groups - 1, codes} output
  // declared above, so the order must not change.
  for (int64_t k = 0; k + 1 < groups; ++k) {
    auto head = s.talker.read("talker.code_predictor.lm_head." + std::to_string(k) + ".weight", {codes, stack.width});
    heads.insert(heads.end(), head.begin(), head.end());
  }
  store.matrix("heads", {(groups - 1) * codes, stack.width}, heads, "talker.code_predictor.lm_head.*.weight");
  store.finish();
}

// ours[o, t, i] from a PyTorch Conv1d weight [out, in, kernel].
std::vector<float> fromConv(const std::vector<float>& w, int64_t out, int64_t in, int64_t kernel) {
  // Puts the channels of one tap next to each other, with each output's weights still forming one
  // row. For one output, two inputs a and b and three taps, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1
  // a2 b2.
  std::vector<float> r(w.size());
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i)
      for (int64_t t = 0; t < kernel; ++t) r[size_t((o * kernel + t) * in + i)] = w[size_t((o * in + i) * kernel + t)];
  return r;
}
// ours[o, t, i] from a PyTorch ConvTranspose1d weight [in, out, kernel].
std::vector<float> fromTransposed(const std::vector<float>& w, int64_t in, int64_t out, int64_t kernel) {
  // Only the source index differs from fromConv(), as PyTorch puts the input channel first for
  // transposed convolutions. The taps keep their order and aren't reversed.
  std::vector<float> r(w.size());
  for (int64_t i = 0; i < in; ++i)
    for (int64_t o = 0; o < out; ++o)
      for (int64_t t = 0; t < kernel; ++t) r[size_t((o * kernel + t) * in + i)] = w[size_t((i * out + o) * kernel + t)];
  return r;
}

// The codec's decoder: quantizer tables and projections, the pre-convolution
// fused with the transformer's input projection, the transformer, the
// upsampling stages and the decoder stack.
void speechDecoder(const Checkpoint& from, const Json& c, WeightFormat format, const std::string& folder) {
  const std::string where = "speech_tokenizer/config.json decoder_config";
  const Stack stack = Stack::from(c, where);
  const int64_t codebooks = integer(c, "num_quantizers", where), size = integer(c, "codebook_size", where);
  // The codebook tables hold vectors of half the configured dimension; the output projections
  // bring them up to the full `cd`, which must therefore be even.
  const int64_t cd = integer(c, "codebook_dim", where), half = cd / 2, latent = integer(c, "latent_dim", where);
  const int64_t channels = integer(c, "decoder_dim", where), window = integer(c, "sliding_window", where);
  require(cd > 0 && cd % 2 == 0 && codebooks > 1 && latent > 0 && channels > 0, where + ": empty codec sizes");
  std::vector<int64_t> ratios, rates;
  for (const auto& r : member(c, "upsampling_ratios", where)) ratios.push_back(r.get<int64_t>());
  for (const auto& r : member(c, "upsample_rates", where)) rates.push_back(r.get<int64_t>());
  // Each stage multiplies the length, so one frame gives the product of all factors. Ratios 2, 2
  // with rates 8, 5, 4, 3 would give 4 x 480 = 1920 samples, 80 ms at 24 kHz.
  int64_t samples = 1;
  for (int64_t r : ratios) samples *= r;
  for (int64_t r : rates) samples *= r;
  require(samples == 1920, where + ": " + std::to_string(samples) + " samples per frame, not 1920");
  // The channel count halves at every rate: 1536 with four rates ends at 96. Too small a start
  // would reach zero and leave the last layers empty.
  require((channels >> rates.size()) > 0, where + ": decoder_dim too small for its rates");
  // These sizes aren't taken from the config. The kernels are confirmed by the shapes that read()
  // demands; the dilations leave no trace in a shape, so this list alone determines them.
  const int64_t kernel = 7, preKernel = 3, context = 16, maxSeq = 256;
  const std::vector<int64_t> dilations = {1, 3, 9};

  Store store(folder, "qwen3_speech_decoder", format);
  auto& w = store.writer();
  w.setDescription(
      "Converted from the official checkpoint: the codec's decoder for one frame. The causal "
      "pre-convolution reads the two frames before from pre_conv_context; the transformer attends to "
      "the newest " +
      std::to_string(window) + " frames.");
  stack.config(w, maxSeq);
  auto& m = w.config();
  m["codebooks"] = codebooks;
  m["codebook_size"] = size;
  m["codebook_dim"] = half;
  // Codebook 0 has a projection of its own and the others share a second one, matching the
  // rvq_first and rvq_rest tensors read below.
  m["first_group"] = 1;
  m["pre_conv_kernel"] = preKernel;
  m["pre_conv_width"] = cd;
  m["pre_conv_history"] = true;
  m["attention_window"] = window;
  m["hidden"] = latent;
  m["context"] = context;
  m["upsample_ratios"] = ratios;
  m["convnext_ffn"] = 4 * latent;
  m["convnext_kernel"] = kernel;
  m["decoder_channels"] = channels;
  m["decoder_rates"] = rates;
  m["dilations"] = dilations;
  m["decoder_kernel"] = kernel;
  m["window"] = "receptive_field";
  w.addInput("audio_codes", ElementType::int32, {1, codebooks, 1});
  w.addCacheInputs(stack.cacheDim(), maxSeq);
  w.addInput("hidden_context", ElementType::float16, {1, latent, 1, context});
  // Two earlier frames go in, and only the newest column comes back as pre_conv_context_update;
  // hidden_context works likewise with 16 columns. The history is thus kept outside the model,
  // between calls.
  w.addInput("pre_conv_context", ElementType::float16, {1, cd, 1, preKernel - 1});
  w.addOutput("audio", ElementType::float16, {1, samples});
  w.addCacheOutputs(stack.cacheDim());
  w.addOutput("hidden_context_update", ElementType::float16, {1, latent, 1, 1});
  w.addOutput("pre_conv_context_update", ElementType::float16, {1, cd, 1, 1});
  w.addSpeechStackHistory({latent, ratios, kernel, channels, rates, dilations, kernel});

  // Codebook tables: embedding_sum / clamp(cluster_usage, 1e-5).
  for (int64_t k = 0; k < codebooks; ++k) {
    // The remaining codebooks are numbered from zero again in their own group, so codebook 5 is
    // layer 4 of rvq_rest.
    const std::string p = k == 0 ? "decoder.quantizer.rvq_first.vq.layers.0._codebook."
                                 : "decoder.quantizer.rvq_rest.vq.layers." + std::to_string(k - 1) + "._codebook.";
    std::vector<float> table = from.read(p + "embedding_sum", {size, half});
    const std::vector<float> usage = from.read(p + "cluster_usage", {size});
    // The checkpoint stores running sums and counts, and their quotient is the code's vector: a
    // sum of 6 with a usage of 3 gives 2. The floor avoids dividing by zero for a code that was
    // never used.
    for (int64_t r = 0; r < size; ++r)
      for (int64_t d = 0; d < half; ++d) table[size_t(r * half + d)] /= std::max(usage[size_t(r)], 1e-5f);
    store.matrix("codebooks." + std::to_string(k), {size, half}, table, p + "embedding_sum");
  }
  for (const char* group : {"first", "rest"}) {
    const std::string name = std::string("decoder.quantizer.rvq_") + group + ".output_proj.weight";
    // With a kernel of one, {cd, half, 1} and {cd, 1, half} hold the values in the same order, so
    // nothing is rearranged. The empty bias becomes zeros in linear().
    store.linear(std::string("project_") + group, {cd, 1, half}, from.read(name, {cd, half, 1}), {}, name);
  }

  // pre_conv then input_proj, both linear: W[:, t, :] = P . C[:, :, t],
  // b = P . c + p.
  const std::string pre = "decoder.pre_conv.conv.", in = "decoder.pre_transformer.input_proj.";
  const std::vector<float> conv = from.read(pre + "weight", {latent, cd, preKernel});
  const std::vector<float> convBias = from.read(pre + "bias", {latent});
  const std::vector<float> proj = from.read(in + "weight", {stack.width, latent});
  // `bias` starts as the projection's own bias, to which the loop adds the projected convolution
  // bias. The fusion is exact apart from rounding only because no activation stands between the
  // two layers.
  std::vector<float> fused(size_t(stack.width * preKernel * cd), 0.0f), bias = from.read(in + "bias", {stack.width});
  for (int64_t o = 0; o < stack.width; ++o)
    for (int64_t l = 0; l < latent; ++l) {
      const double p = proj[size_t(o * latent + l)];
      // With a single latent channel, P = 2, c = 3 and p = 1 give a bias of 1 + 2 x 3 = 7.
      bias[size_t(o)] += float(p * convBias[size_t(l)]);
      // Projects and reorders in one pass: the source is PyTorch's [out, in, kernel] and the
      // target has the taps before the channels, as fromConv() would leave it.
      for (int64_t i = 0; i < cd; ++i)
        for (int64_t t = 0; t < preKernel; ++t)
          fused[size_t((o * preKernel + t) * cd + i)] += float(p * conv[size_t((l * cd + i) * preKernel + t)]);
    }
  store.linear("pre_conv", {stack.width, preKernel, cd}, fused, bias, pre + "weight");

  // convertCheckpoint never passes w4 for this component, so layerMatrix() writes int8 or half
  // floats here.
  stack.convert(from, store, "decoder.pre_transformer.", false, true);
  const std::string t = "decoder.pre_transformer.";
  store.halves("norm.weight", {stack.width}, from.read(t + "norm.weight", {stack.width}), t + "norm.weight");
  store.linear("output_projection", {latent, 1, stack.width},
               from.read(t + "output_proj.weight", {latent, stack.width}), from.read(t + "output_proj.bias", {latent}),
               t + "output_proj.weight");

  for (size_t u = 0; u < ratios.size(); ++u) {
    const std::string p = "decoder.upsample." + std::to_string(u) + ".", q = "upsample." + std::to_string(u) + ".";
    const int64_t r = ratios[u];
    // The kernel equals the stride, so the r outputs of one input frame don't overlap those of the
    // next, and this layer needs no history.
    store.linear(q + "conv", {latent, r, latent},
                 fromTransposed(from.read(p + "0.conv.weight", {latent, latent, r}), latent, latent, r),
                 from.read(p + "0.conv.bias", {latent}), p + "0.conv.weight");
    // A depthwise filter has one set of taps per channel. They are transposed so that one tap's
    // weights for all channels are adjacent: with 1024 channels, channel 3's tap 2 moves from 3 x
    // 7 + 2 = 23 to 2 x 1024 + 3 = 2051.
    std::vector<float> dw = from.read(p + "1.dwconv.conv.weight", {latent, 1, kernel}), taps(dw.size());
    for (int64_t ch = 0; ch < latent; ++ch)
      for (int64_t k = 0; k < kernel; ++k) taps[size_t(k * latent + ch)] = dw[size_t(ch * kernel + k)];
    store.halves(q + "convnext.dwconv.weight", {kernel, latent}, taps, p + "1.dwconv.conv.weight");
    auto vector = [&](const std::string& official, const std::string& ours, int64_t n) {
      store.halves(q + ours, {n}, from.read(p + official, {n}), p + official);
    };
    vector("1.dwconv.conv.bias", "convnext.dwconv.bias", latent);
    vector("1.norm.weight", "convnext.norm.weight", latent);
    vector("1.norm.bias", "convnext.norm.bias", latent);
    // The two pointwise layers widen to four times the channels and return. They are linear layers
    // in the checkpoint, stored here as convolutions with a kernel of one, which leaves the order
    // of values unchanged.
    store.linear(q + "convnext.pw1", {4 * latent, 1, latent}, from.read(p + "1.pwconv1.weight", {4 * latent, latent}),
                 from.read(p + "1.pwconv1.bias", {4 * latent}), p + "1.pwconv1.weight");
    store.linear(q + "convnext.pw2", {latent, 1, 4 * latent}, from.read(p + "1.pwconv2.weight", {latent, 4 * latent}),
                 from.read(p + "1.pwconv2.bias", {latent}), p + "1.pwconv2.weight");
    vector("1.gamma", "convnext.gamma", latent);
  }

  auto conv1d = [&](const std::string& official, const std::string& ours, int64_t out, int64_t inWidth, int64_t k) {
    store.linear(ours, {out, k, inWidth}, fromConv(from.read(official + ".weight", {out, inWidth, k}), out, inWidth, k),
                 from.read(official + ".bias", {out}), official + ".weight");
  };
  auto snake = [&](const std::string& official, const std::string& ours, int64_t n) {
    // Both parameters are copied as the checkpoint holds them, with no transformation applied.
    for (const char* part : {".alpha", ".beta"})
      store.halves(ours + part, {n}, from.read(official + part, {n}), official + part);
  };
  conv1d("decoder.decoder.0.conv", "decoder.input_conv", channels, latent, kernel);
  for (size_t b = 0; b < rates.size(); ++b) {
    // Block b receives channels >> b and hands on half of that, so the width read by one block is
    // the output of the block before it.
    const int64_t width = channels >> b, r = rates[b];
    // The checkpoint numbers the whole stack in one sequence with the input convolution at 0, so
    // block b is entry b + 1.
    const std::string p = "decoder.decoder." + std::to_string(b + 1) + ".block.",
                      q = "decoder.blocks." + std::to_string(b);
    snake(p + "0", q + ".snake", width);
    // The kernel is twice the stride, so neighbouring inputs overlap by r samples, unlike in the
    // upsampling stages above. One frame's output therefore depends on the frame before.
    store.linear(q + ".upsample", {width / 2, 2 * r, width},
                 fromTransposed(from.read(p + "1.conv.weight", {width, width / 2, 2 * r}), width, width / 2, 2 * r),
                 from.read(p + "1.conv.bias", {width / 2}), p + "1.conv.weight");
    for (size_t j = 0; j < dilations.size(); ++j) {
      // Inside a block, entry 0 is the activation and entry 1 the upsampling, so the residual
      // units start at 2.
      const std::string unit = p + std::to_string(j + 2), ours = q + ".units." + std::to_string(j);
      snake(unit + ".act1", ours + ".snake1", width / 2);
      conv1d(unit + ".conv1.conv", ours + ".conv1", width / 2, width / 2, kernel);
      snake(unit + ".act2", ours + ".snake2", width / 2);
      conv1d(unit + ".conv2.conv", ours + ".conv2", width / 2, width / 2, 1);
    }
  }
  const int64_t last = channels >> rates.size();
  // The activation and the output convolution follow the blocks in the same numbering: with four
  // rates they are entries 5 and 6. The final convolution has one output channel, as the audio is
  // mono.
  snake("decoder.decoder." + std::to_string(rates.size() + 1), "decoder.final_snake", last);
  conv1d("decoder.decoder." + std::to_string(rates.size() + 2) + ".conv", "decoder.output_conv", 1, last, kernel);
  store.finish();
}

std::string modelFolder(const std::string& root, const std::string& component, const std::string& variant,
                        const std::string& name) {
  // For the code decoder this gives
  // <root>/qwen3_tts/code_decoder/12hz-0.6b-customvoice/W8A16-stateful/CodeDecoder.mlmodelc.
  return root + "/qwen3_tts/" + component + "/" + VERSION + "/" + variant + "/" + name + ".mlmodelc";
}

}  // namespace

void convertCheckpoint(const std::string& checkpoint, const std::string& out, WeightFormat format,
                       const std::function<void(const std::string&)>& progress) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Refusing an existing path keeps an earlier repository from being mixed with or replaced by
  // this one. Together with the config checks below, it runs before anything is written.
  if (fs::exists(out, error)) throw ConversionError(out + ": already exists; give a new folder");
  const Json config = readConfig(base::joinPath(checkpoint, "config.json"));
  const Json codecFile = readConfig(base::joinPath(checkpoint, "speech_tokenizer/config.json"));
  // A config that doesn't name its type is taken as custom_voice.
  const std::string type = base::stringMember(config, "tts_model_type").value_or("custom_voice");
  require(type == "custom_voice", "config.json: tts_model_type is \"" + type + "\"; only custom_voice converts");
  const Json& talkerConfig = member(config, "talker_config", "config.json");
  const Json& codecConfig = member(codecFile, "decoder_config", "speech_tokenizer/config.json");

  // Built beside `out` and renamed when complete.
  const std::string partial = out + ".partial-" + std::to_string(::getpid());
  // Clears what an earlier run with the same process id may have left. The error is ignored, and a
  // folder that isn't there is the normal case.
  fs::remove_all(partial, error);
  try {
    const Checkpoint talker(checkpoint);
    const Checkpoint codec(base::joinPath(checkpoint, "speech_tokenizer"));
    // The bindings follow the order of the struct's members; talker and codec have the same type,
    // so swapping them would compile.
    const Sources s{talker, codec, config, talkerConfig, codecConfig, format};
    // The speech decoder stays 8-bit in w4: its transformer is a few
    // megabytes, read once per frame, and its error is the largest already.
    const WeightFormat speechDecoderFormat = format == WeightFormat::w4 ? WeightFormat::w8 : format;
    struct Step {
      // The variant is only a folder name. It stays the same whichever format is chosen, so the
      // path doesn't tell how the weights are stored.
      const char *component, *variant, *name;
      std::function<void(const std::string&)> write;
    };
    const std::vector<Step> steps = {
        {"text_projector", "W8A16", "TextProjector", [&](const std::string& f) { textProjector(s, f); }},
        {"code_embedder", "W16A16", "CodeEmbedder", [&](const std::string& f) { codeEmbedder(s, f); }},
        {"multi_code_embedder", "W16A16", "MultiCodeEmbedder", [&](const std::string& f) { multiCodeEmbedder(s, f); }},
        {"code_decoder", "W8A16-stateful", "CodeDecoder", [&](const std::string& f) { codeDecoder(s, f); }},
        {"multi_code_decoder", "W8A16", "MultiCodeDecoder", [&](const std::string& f) { multiCodeDecoder(s, f); }},
        {"speech_decoder", "W8A16", "SpeechDecoder",
         [&](const std::string& f) { speechDecoder(codec, codecConfig, speechDecoderFormat, f); }},
    };
    for (const Step& step : steps) {
      if (progress) progress(step.component);
      step.write(modelFolder(partial, step.component, step.variant, step.name));
    }
    if (progress) progress("tokenizer");
    writeTokenizerFiles(checkpoint, partial);
    // The partial folder has the same parent as `out`, so this is a rename in place and not a
    // copy. It must stay the last step, after the tokenizer files.
    fs::rename(partial, out);
  } catch (...) {
    // The form with an error code is used so that a failed cleanup can't replace the exception
    // being passed on.
    fs::remove_all(partial, error);
    throw;
  }
}

}  // namespace tools
