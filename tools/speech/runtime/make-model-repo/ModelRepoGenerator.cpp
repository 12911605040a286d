/*
 * Writes a complete model repository filled with seeded random weights, at full size or at a small
 * one. writeModelRepo picks the dimensions and runs one function per component; each of these
 * opens a Builder on its folder, declares config, inputs and outputs through the writer, adds the
 * tensors and calls finish last. Builder draws the values and chooses the storage: int4 or int8
 * with group scales, or half floats. A tensor's values come from the seed and its name, so adding
 * or reordering tensors leaves the others unchanged, while renaming one changes its contents.
 */
#include "tools/speech/runtime/make-model-repo/ModelRepoGenerator.h"

#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/Files.h"
#include "speech/runtime/Kernels.h"
#include "speech/runtime/ModelFolderWriter.h"

namespace tools {

using speech::runtime::ElementType;
using speech::runtime::Float16;
using speech::runtime::ModelFolderWriter;
using speech::runtime::Shape;
using speech::runtime::WeightType;

namespace {

// Every size the six models are made of.
struct Dimensions {
  int64_t embed;          // width of every embedding the engine exchanges
  int64_t textVocabulary = 151936;
  int64_t textWidth, textHidden;
  int64_t codecVocabulary = 3072;  // code embedder rows and code decoder logits
  int64_t codebookSize = 2048;
  int64_t codebooks = 16;
  // code decoder and multi-code decoder layers share these
  int64_t heads, kvHeads, headDim, ffn;
  // The number of layers also sets the cache width: layers x kvHeads x headDim, which for the full
  // code decoder is 28 x 8 x 128 = 28672.
  int64_t codeDecoderLayers, multiCodeDecoderLayers;
  int64_t codeDecoderMaxSeq = 256, multiCodeDecoderMaxSeq = 64;
  // speech decoder
  int64_t codebookDim, sdWidth, sdLayers, sdHeads, sdHeadDim, sdFfn, sdHidden, sdContext = 16, sdMaxSeq = 256;
  // decoderChannels is halved once per upsampling block, four times in all, so it must be
  // divisible by 16: 1536 ends at 96, and the small 96 ends at 6.
  int64_t convnextFfn, decoderChannels;
  int64_t group;  // elements per int8 scale
  // Elements per scale of the 4-bit layer matrices: the speed is why a
  // repository is 4-bit, and twice as many values per scale make the step
  // cheaper to widen (the converter's choice, see its README).
  int64_t fourBitGroup = 64;
};

// Fields without a default are left uninitialised by the declaration, so a new one has to be set
// in both branches. The small size shrinks widths and layer counts but keeps the vocabularies, the
// codebook count and the sequence lengths, so token ids and cache lengths are the same in both.
Dimensions dimensions(RepoSize size) {
  Dimensions d;
  if (size == RepoSize::full) {
    d.embed = 1024;
    d.textWidth = 2048;
    d.textHidden = 2048;
    // heads x headDim need not equal embed: here it is 16 x 128 = 2048 against a width of 1024,
    // and attn.o projects back.
    d.heads = 16;
    d.kvHeads = 8;
    d.headDim = 128;
    d.ffn = 3072;
    d.codeDecoderLayers = 28;
    d.multiCodeDecoderLayers = 5;
    d.codebookDim = 256;
    d.sdWidth = 512;
    d.sdLayers = 8;
    d.sdHeads = 16;
    d.sdHeadDim = 64;
    d.sdFfn = 1024;
    d.sdHidden = 1024;
    d.convnextFfn = 4096;
    d.decoderChannels = 1536;
    d.group = 32;
  } else {
    d.embed = 64;
    d.textWidth = 16;
    d.textHidden = 32;
    d.heads = 4;
    d.kvHeads = 2;
    d.headDim = 16;
    d.ffn = 128;
    d.codeDecoderLayers = 2;
    d.multiCodeDecoderLayers = 2;
    d.codebookDim = 16;
    d.sdWidth = 32;
    d.sdLayers = 2;
    d.sdHeads = 4;
    d.sdHeadDim = 8;
    d.sdFfn = 64;
    d.sdHidden = 64;
    d.convnextFfn = 256;
    d.decoderChannels = 96;
    // A smaller group because the rows are shorter: a codebook row of 16 values is exactly one
    // group, and with 32 it would fall back to half floats.
    d.group = 16;
  }
  return d;
}

// xoshiro256** seeded through SplitMix64 from the repository seed and the
// tensor's name, so every tensor's values depend on nothing else.
class Random {
 public:
  Random(uint64_t seed, const std::string& name) {
    uint64_t h = seed ^ 0x6A09E667F3BCC909ull;
    // Mixes the name in byte by byte, so the order of the characters counts and "attn.q" and
    // "attn.k" get separate streams.
    for (unsigned char c : name) h = (h ^ c) * 0x100000001B3ull;
    // The four words come from four different values of h through a mixing step that is
    // one-to-one, so they differ from each other and at most one can be zero. An all-zero state
    // would make the generator return zero forever.
    for (uint64_t& word : state_) {
      h += 0x9E3779B97F4A7C15ull;
      uint64_t z = h;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    uint64_t result = rotl(state_[1] * 5, 7) * 9;
    uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform in [-1, 1).
  float symmetric() { return float(double(next() >> 40) / double(1ull << 23) - 1.0); }

 private:
  // k must stay within 1 to 63; a k of 0 would shift by 64, which is undefined. The calls use 7
  // and 45.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t state_[4];
};

// An empty shape gives 1, the count of a scalar.
int64_t product(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Owns the writer of one model folder and adds tensors to it under a common seed. quantized allows
// int8 in matrix(), and fourBitGroup allows int4 in layerMatrix(), where 0 turns it off. Both are
// only permissions: a matrix whose rows do not split into whole groups is stored another way, so
// the storage type has to be read from the tensor and not assumed from the model.
class Builder {
 public:
  Builder(const std::string& folder, const std::string& architecture, uint64_t seed, bool quantized, int64_t group,
          int64_t fourBitGroup = 0)
      : writer_(folder, architecture), seed_(seed), quantized_(quantized), group_(group), fourBitGroup_(fourBitGroup) {}

  ModelFolderWriter& writer() { return writer_; }

  // A weight matrix "<name>.weight" of `shape` (rows first), uniform in
  // [-limit, limit]; int8 with per-group scales when the model is quantised
  // and the rows split into whole groups.
  // `rowGain`, when given, scales each row.
  void matrix(const std::string& name, const Shape& shape, float limit,
              const std::function<float(int64_t)>& rowGain = {}) {
    Random random(seed_, name);
    // Dimensions after the first are flattened into the row, so a convolution {512, 3, 512} has
    // 512 rows of 1536 values, or 48 groups of 32.
    int64_t rows = shape[0];
    int64_t cols = product(shape) / rows;
    // In the small decoder some convolutions fail this test: conv1 of the second block has rows of
    // 7 x 24 = 168 values, which 16 does not divide, and becomes half floats.
    if (quantized_ && cols % group_ == 0) {
      std::vector<int8_t> values(size_t(rows * cols));
      // One 64-bit draw supplies eight values. Each byte is reduced to 0..254 and shifted to
      // -127..127, so -128 does not occur and the range is symmetric; bytes 0 and 255 both give
      // -127. The inner bound stops a last, partial draw at the end of the matrix.
      for (size_t i = 0; i < values.size(); i += 8) {
        uint64_t bits = random.next();
        for (size_t j = 0; j < 8 && i + j < values.size(); ++j)
          values[i + j] = int8_t(int(((bits >> (8 * j)) & 0xFF) % 255) - 127);
      }
      int64_t groups = cols / group_;
      std::vector<Float16> scales(size_t(rows * groups));
      // The scales continue the same random stream after the values, so drawing them first would
      // change both. Each group's scale varies between 0.75 and 1.25 times gain x limit / 127,
      // which makes neighbouring groups differ and a mix-up of their scales show in the results.
      for (int64_t r = 0; r < rows; ++r) {
        float gain = rowGain ? rowGain(r) : 1.0f;
        for (int64_t g = 0; g < groups; ++g)
          scales[size_t(r * groups + g)] =
              speech::runtime::toHalf(gain * limit / 127.0f * (1.0f + 0.25f * random.symmetric()));
      }
      writer_.addTensor(name + ".weight", WeightType::int8, shape, values.data());
      writer_.addTensor(name + ".scales", WeightType::float16, {rows, cols / group_}, scales.data());
    } else {
      std::vector<float> values(size_t(rows * cols));
      for (int64_t r = 0; r < rows; ++r) {
        // Without int8 there are no scales to carry the row's gain, so it is multiplied into the
        // values themselves.
        float gain = rowGain ? rowGain(r) : 1.0f;
        for (int64_t i = 0; i < cols; ++i) values[size_t(r * cols + i)] = gain * limit * random.symmetric();
      }
      std::vector<Float16> packed(values.size());
      speech::runtime::floatToHalf(values.data(), packed.data(), values.size());
      writer_.addTensor(name + ".weight", WeightType::float16, shape, packed.data());
    }
  }

  // A transformer layer's matrix: 4-bit when the builder makes them so and
  // the rows split into whole groups, else as matrix() makes it.
  void layerMatrix(const std::string& name, const Shape& shape, float limit) {
    const int64_t rows = shape[0], cols = product(shape) / rows;
    // Falls back to the int8 or half float path, under the same name and limit. Both repository
    // sizes pass the test when the group is 64: their layer rows are 1024, 2048 or 3072 values
    // long, or 64 and 128 in the small one.
    if (fourBitGroup_ == 0 || cols % fourBitGroup_ != 0) return matrix(name, shape, limit);
    Random random(seed_, name);
    std::vector<int8_t> values(size_t(rows * cols));
    // One draw supplies sixteen values, four bits each, shifted from 0..15 to -8..7. The scale is
    // therefore based on limit / 8, so that -8 stands for about -limit.
    for (size_t i = 0; i < values.size(); i += 16) {
      uint64_t bits = random.next();
      for (size_t j = 0; j < 16 && i + j < values.size(); ++j) values[i + j] = int8_t(int((bits >> (4 * j)) & 0xF) - 8);
    }
    // Two values share a byte. The count is even because a row is a whole number of groups of 64:
    // a 2048 x 1024 matrix packs into 1048576 bytes and has 2048 x 16 scales.
    std::vector<uint8_t> packed(values.size() / 2);
    speech::runtime::packInt4(values.data(), int64_t(values.size()), fourBitGroup_, packed.data());
    std::vector<Float16> scales(size_t(rows * (cols / fourBitGroup_)));
    for (Float16& scale : scales) scale = speech::runtime::toHalf(limit / 8.0f * (1.0f + 0.25f * random.symmetric()));
    writer_.addTensor(name + ".weight", WeightType::int4, shape, packed.data());
    writer_.addTensor(name + ".scales", WeightType::float16, {rows, cols / fourBitGroup_}, scales.data());
  }

  // Half floats center + spread x uniform[-1, 1).
  void halves(const std::string& name, const Shape& shape, float center, float spread) {
    // Here the name is the tensor's full name, suffix included, so a bias draws from another
    // stream than the matrix it belongs to.
    Random random(seed_, name);
    std::vector<float> values(size_t(product(shape)));
    for (float& v : values) v = center + spread * random.symmetric();
    std::vector<Float16> packed(values.size());
    speech::runtime::floatToHalf(values.data(), packed.data(), values.size());
    writer_.addTensor(name, WeightType::float16, shape, packed.data());
  }

  // A matrix with a small bias "<name>.bias".
  void linear(const std::string& name, const Shape& shape, float gain = 1.0f) {
    int64_t fanIn = product(shape) / shape[0];
    matrix(name, shape, gain * std::sqrt(3.0f / float(fanIn)));
    halves(name + ".bias", {shape[0]}, 0.0f, 0.02f);
  }

  void norm(const std::string& name, int64_t width) { halves(name, {width}, 1.0f, 0.05f); }

  void transformer(int64_t layers, int64_t width, int64_t heads, int64_t kvHeads, int64_t headDim, int64_t ffn,
                   bool qkNorm, bool layerScale) {
    // Despite the name this is the weight limit for matrices that read the layer width, not the
    // fan-in itself.
    float fanIn = std::sqrt(3.0f / float(width));
    // Each layer adds two outputs to the residual stream, attn.o and mlp.down, so 2 x layers of
    // them accumulate. Scaling each by 1 / sqrt(2 x layers) keeps their sum near unit size: with
    // 28 layers the factor is about 0.134.
    float residual = 1.0f / std::sqrt(2.0f * float(layers));
    for (int64_t i = 0; i < layers; ++i) {
      std::string p = "layers." + std::to_string(i) + ".";
      norm(p + "input_norm.weight", width);
      layerMatrix(p + "attn.q", {heads * headDim, width}, fanIn);
      layerMatrix(p + "attn.k", {kvHeads * headDim, width}, fanIn);
      layerMatrix(p + "attn.v", {kvHeads * headDim, width}, fanIn);
      layerMatrix(p + "attn.o", {width, heads * headDim}, residual * std::sqrt(3.0f / float(heads * headDim)));
      if (qkNorm) {
        // The width is headDim and not heads x headDim, so one set of norm weights serves all
        // heads.
        norm(p + "attn.q_norm.weight", headDim);
        norm(p + "attn.k_norm.weight", headDim);
      }
      norm(p + "post_attention_norm.weight", width);
      layerMatrix(p + "mlp.gate", {ffn, width}, fanIn);
      layerMatrix(p + "mlp.up", {ffn, width}, fanIn);
      layerMatrix(p + "mlp.down", {width, ffn}, residual * std::sqrt(3.0f / float(ffn)));
      if (layerScale) {
        halves(p + "attn_layer_scale", {width}, 0.1f, 0.02f);
        halves(p + "mlp_layer_scale", {width}, 0.1f, 0.02f);
      }
    }
  }

 private:
  ModelFolderWriter writer_;
  uint64_t seed_;
  bool quantized_;
  int64_t group_;
  int64_t fourBitGroup_;
};

const char* const SYNTHETIC = "Synthetic weights (random, seeded) for development and tests. ";

void textProjector(const std::string& folder, const Dimensions& d, uint64_t seed) {
  // Quantised without a 4-bit group, so this model keeps int8 matrices in a 4-bit repository too.
  Builder b(folder, "text_projector", seed, true, d.group);
  auto& w = b.writer();
  w.setDescription(std::string(SYNTHETIC) + "Text token -> embedding through a two-layer SiLU MLP.");
  w.config()["vocabulary"] = d.textVocabulary;
  w.config()["text_width"] = d.textWidth;
  w.config()["hidden"] = d.textHidden;
  w.config()["width"] = d.embed;
  w.addInput("input_ids", ElementType::int32, {1});
  w.addOutput("input_embeds", ElementType::float16, {1, d.embed, 1, 1});
  b.matrix("text_embedding", {d.textVocabulary, d.textWidth}, 1.0f);
  b.linear("fc1", {d.textHidden, d.textWidth});
  b.linear("fc2", {d.embed, d.textHidden}, 0.3f);
  w.finish();
}

void embedder(const std::string& folder, int64_t rows, const Dimensions& d, uint64_t seed, const std::string& what) {
  // Not quantised, so the table is stored as half floats even though its rows would split into
  // groups. Both embedders name their tensor "embedding"; only the different seeds their callers
  // pass keep the rows from repeating between them.
  Builder b(folder, "embedder", seed, false, d.group);
  auto& w = b.writer();
  w.setDescription(std::string(SYNTHETIC) + what);
  w.config()["rows"] = rows;
  w.config()["width"] = d.embed;
  w.addInput("input_ids", ElementType::int32, {1});
  w.addOutput("input_embeds", ElementType::float16, {1, d.embed, 1, 1});
  b.matrix("embedding", {rows, d.embed}, 0.2f);
  w.finish();
}

void codeDecoder(const std::string& folder, const Dimensions& d, uint64_t seed, int64_t fourBitGroup) {
  Builder b(folder, "qwen3_code_decoder", seed, true, d.group, fourBitGroup);
  auto& w = b.writer();
  int64_t cacheDim = d.codeDecoderLayers * d.kvHeads * d.headDim;
  w.setDescription(std::string(SYNTHETIC) +
                   "Qwen3 code decoder step over a cache passed in as arrays (this runtime keeps no model state, so "
                   "the \"stateful\" variant folder holds the same array-cache model).");
  w.setTransformerConfig(d.codeDecoderLayers, d.embed, d.heads, d.kvHeads, d.headDim, d.ffn, d.codeDecoderMaxSeq, 1e-6,
                    1e6);
  w.config()["vocabulary"] = d.codecVocabulary;
  w.addInput("input_embeds", ElementType::float16, {1, d.embed, 1, 1});
  w.addCacheInputs(cacheDim, d.codeDecoderMaxSeq);
  w.addOutput("logits", ElementType::float16, {1, 1, d.codecVocabulary});
  w.addOutput("hidden_states", ElementType::float16, {1, d.embed, 1, 1});
  w.addCacheOutputs(cacheDim);
  // Query and key norms on, layer scale off; the speech decoder passes the opposite.
  b.transformer(d.codeDecoderLayers, d.embed, d.heads, d.kvHeads, d.headDim, d.ffn, true, false);
  b.norm("norm.weight", d.embed);
  // Logits of a few units; the end-of-speech row (2150) is kept small so that
  // a random model keeps speaking.
  b.matrix("codec_head", {d.codecVocabulary, d.embed}, 2.0f * std::sqrt(3.0f / float(d.embed)),
           [](int64_t row) { return row == 2150 ? 0.1f : 1.0f; });
  w.finish();
}

void multiCodeDecoder(const std::string& folder, const Dimensions& d, uint64_t seed, int64_t fourBitGroup) {
  Builder b(folder, "qwen3_multi_code_decoder", seed, true, d.group, fourBitGroup);
  auto& w = b.writer();
  int64_t cacheDim = d.multiCodeDecoderLayers * d.kvHeads * d.headDim;
  w.setDescription(std::string(SYNTHETIC) + "Qwen3 multi-code decoder step with one head per further codebook.");
  w.setTransformerConfig(d.multiCodeDecoderLayers, d.embed, d.heads, d.kvHeads, d.headDim, d.ffn,
                    d.multiCodeDecoderMaxSeq, 1e-6, 1e6);
  // The first codebook is left to the code decoder, so 15 heads remain for 16 codebooks.
  w.config()["output_heads"] = d.codebooks - 1;
  w.config()["vocabulary"] = d.codebookSize;
  w.addInput("input_embeds", ElementType::float16, {1, d.embed, 1, 1});
  w.addCacheInputs(cacheDim, d.multiCodeDecoderMaxSeq);
  w.addOutput("all_logits", ElementType::float16, {1, d.codebooks - 1, d.codebookSize});
  w.addCacheOutputs(cacheDim);
  b.transformer(d.multiCodeDecoderLayers, d.embed, d.heads, d.kvHeads, d.headDim, d.ffn, true, false);
  b.norm("norm.weight", d.embed);
  // All heads are stacked in one matrix of 15 x 2048 = 30720 rows, which all_logits presents as 15
  // rows of 2048. Like codec_head it goes through matrix(), so it stays int8 when the layers are
  // 4-bit.
  b.matrix("heads", {(d.codebooks - 1) * d.codebookSize, d.embed}, 2.0f * std::sqrt(3.0f / float(d.embed)));
  w.finish();
}

void speechDecoder(const std::string& folder, const Dimensions& d, uint64_t seed) {
  Builder b(folder, "qwen3_speech_decoder", seed, true, d.group);
  auto& w = b.writer();
  int64_t cacheDim = d.sdLayers * d.sdHeads * d.sdHeadDim;
  const std::vector<int64_t> upsampleRatios = {2, 2};
  const std::vector<int64_t> rates = {8, 5, 4, 3};
  const std::vector<int64_t> dilations = {1, 3, 9};
  const int64_t kernel = 7, preConvKernel = 3;
  // Samples produced per frame, the product of every upsampling step: 2 x 2 x 8 x 5 x 4 x 3 =
  // 1920. The audio output's shape follows from it, so changing a ratio changes that shape.
  int64_t samples = 1;
  for (int64_t r : upsampleRatios) samples *= r;
  for (int64_t r : rates) samples *= r;
  w.setDescription(std::string(SYNTHETIC) +
                   "Codec decoder for one frame. The causal pre-convolution before the transformer reads the two "
                   "frames before from pre_conv_context; the transformer attends to the newest 72 frames. The newest "
                   "frame's samples are computed over the part of the hidden-context window their receptive field "
                   "covers.");
  w.setTransformerConfig(d.sdLayers, d.sdWidth, d.sdHeads, d.sdHeads, d.sdHeadDim, d.sdFfn, d.sdMaxSeq, 1e-5, 1e4);
  auto& c = w.config();
  c["codebooks"] = d.codebooks;
  c["codebook_size"] = d.codebookSize;
  c["codebook_dim"] = d.codebookDim;
  c["first_group"] = 1;
  c["pre_conv_kernel"] = preConvKernel;
  c["pre_conv_history"] = true;
  c["attention_window"] = 72;
  c["hidden"] = d.sdHidden;
  c["context"] = d.sdContext;
  c["upsample_ratios"] = upsampleRatios;
  c["convnext_ffn"] = d.convnextFfn;
  c["convnext_kernel"] = kernel;
  c["decoder_channels"] = d.decoderChannels;
  c["decoder_rates"] = rates;
  c["dilations"] = dilations;
  c["decoder_kernel"] = kernel;
  c["window"] = "receptive_field";
  w.addInput("audio_codes", ElementType::int32, {1, d.codebooks, 1});
  w.addCacheInputs(cacheDim, d.sdMaxSeq);
  w.addInput("hidden_context", ElementType::float16, {1, d.sdHidden, 1, d.sdContext});
  // A causal convolution of kernel 3 needs the two frames before the current one. The matching
  // update output holds just the newest frame, as hidden_context_update does for its window of 16.
  w.addInput("pre_conv_context", ElementType::float16, {1, d.sdWidth, 1, preConvKernel - 1});
  w.addOutput("audio", ElementType::float16, {1, samples});
  w.addCacheOutputs(cacheDim);
  w.addOutput("hidden_context_update", ElementType::float16, {1, d.sdHidden, 1, 1});
  w.addOutput("pre_conv_context_update", ElementType::float16, {1, d.sdWidth, 1, 1});
  // Takes the same ratios, rates, dilations and kernels as the config above and the weights below;
  // the three have to describe one stack.
  w.addSpeechStackHistory({d.sdHidden, upsampleRatios, kernel, d.decoderChannels, rates, dilations, kernel});

  for (int64_t k = 0; k < d.codebooks; ++k)
    b.matrix("codebooks." + std::to_string(k), {d.codebookSize, d.codebookDim}, 1.0f);
  b.linear("project_first", {d.sdWidth, 1, d.codebookDim});
  b.linear("project_rest", {d.sdWidth, 1, d.codebookDim}, 0.25f);
  // The gain sqrt(3) cancels the kernel's share of the fan-in, leaving the limit at sqrt(3 / 512),
  // about 0.077, as if a single frame were read. The upsampling convolutions below do the same
  // with their ratio.
  b.linear("pre_conv", {d.sdWidth, preConvKernel, d.sdWidth}, std::sqrt(float(preConvKernel)));
  b.transformer(d.sdLayers, d.sdWidth, d.sdHeads, d.sdHeads, d.sdHeadDim, d.sdFfn, false, true);
  b.norm("norm.weight", d.sdWidth);
  b.linear("output_projection", {d.sdHidden, 1, d.sdWidth});

  int64_t h = d.sdHidden;
  for (size_t u = 0; u < upsampleRatios.size(); ++u) {
    std::string p = "upsample." + std::to_string(u);
    b.linear(p + ".conv", {h, upsampleRatios[u], h}, std::sqrt(float(upsampleRatios[u])));
    // Depthwise: each channel has its own filter of 7 taps, so the fan-in is the kernel and not h.
    // The shape also puts the kernel first, from which linear() would derive the wrong limit,
    // hence the direct call.
    b.halves(p + ".convnext.dwconv.weight", {kernel, h}, 0.0f, std::sqrt(3.0f / float(kernel)));
    b.halves(p + ".convnext.dwconv.bias", {h}, 0.0f, 0.02f);
    b.norm(p + ".convnext.norm.weight", h);
    b.halves(p + ".convnext.norm.bias", {h}, 0.0f, 0.02f);
    b.linear(p + ".convnext.pw1", {d.convnextFfn, 1, h});
    b.linear(p + ".convnext.pw2", {h, 1, d.convnextFfn});
    b.halves(p + ".convnext.gamma", {h}, 0.1f, 0.02f);
  }
  int64_t channels = d.decoderChannels;
  b.linear("decoder.input_conv", {channels, kernel, h});
  for (size_t i = 0; i < rates.size(); ++i) {
    std::string p = "decoder.blocks." + std::to_string(i);
    b.halves(p + ".snake.alpha", {channels}, 0.0f, 0.1f);
    b.halves(p + ".snake.beta", {channels}, 0.0f, 0.1f);
    // Kernel twice the rate, half the channels out. The rate cancels in the limit, which becomes
    // 0.7 x sqrt(3 / (2 x channels)) for each block.
    b.linear(p + ".upsample", {channels / 2, 2 * rates[i], channels}, std::sqrt(float(rates[i])) * 0.7f);
    // Must follow the upsampling weights, which read the old width, and precede the units, which
    // work at the new one: 1536, 768, 384, 192, 96.
    channels /= 2;
    // The dilation does not appear in any weight shape; it only decides how many units a block has
    // here, and reaches the engine through the config.
    for (size_t j = 0; j < dilations.size(); ++j) {
      std::string u = p + ".units." + std::to_string(j);
      b.halves(u + ".snake1.alpha", {channels}, 0.0f, 0.1f);
      b.halves(u + ".snake1.beta", {channels}, 0.0f, 0.1f);
      b.linear(u + ".conv1", {channels, kernel, channels}, 0.7f);
      b.halves(u + ".snake2.alpha", {channels}, 0.0f, 0.1f);
      b.halves(u + ".snake2.beta", {channels}, 0.0f, 0.1f);
      b.linear(u + ".conv2", {channels, 1, channels}, 0.3f);
    }
  }
  b.halves("decoder.final_snake.alpha", {channels}, 0.0f, 0.1f);
  b.halves("decoder.final_snake.beta", {channels}, 0.0f, 0.1f);
  // One output channel with a small gain, which keeps the random waveform quiet.
  b.linear("decoder.output_conv", {1, kernel, channels}, 0.1f);
  w.finish();
}

}  // namespace

std::vector<GeneratedModel> writeModelRepo(const std::string& out, RepoSize size, uint64_t seed, RepoWeights weights,
                                           const std::function<void(const GeneratedModel&)>& progress) {
  const Dimensions d = dimensions(size);
  // Only the two decoders' layers become 4-bit (see the converter's README).
  const int64_t fourBitGroup = weights == RepoWeights::w4 ? d.fourBitGroup : 0;
  const std::string version = "12hz-0.6b-customvoice";
  struct Plan {
    const char* component;
    const char* variant;
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // The seed is changed per component so that equal tensor names, such as "layers.0.attn.q" in
  // both code decoders, get different values. The variant folder names stay the same when the
  // decoders' layers are 4-bit. The lambdas refer to locals of this function and must not outlive
  // it.
  const std::vector<Plan> plans = {
      {"text_projector", "W8A16", "TextProjector", [&](const std::string& f) { textProjector(f, d, seed); }},
      {"code_embedder", "W16A16", "CodeEmbedder",
       [&](const std::string& f) {
         embedder(f, d.codecVocabulary, d, seed ^ 1, "Codec id (codes, special, language and speaker ids) -> embedding.");
       }},
      {"multi_code_embedder", "W16A16", "MultiCodeEmbedder",
       [&](const std::string& f) {
         embedder(f, (d.codebooks - 1) * d.codebookSize, d, seed ^ 2,
                  "Code of codebook k + 1 at row code + k x 2048 -> embedding.");
       }},
      {"code_decoder", "W8A16-stateful", "CodeDecoder", [&](const std::string& f) { codeDecoder(f, d, seed ^ 3, fourBitGroup); }},
      {"multi_code_decoder", "W8A16", "MultiCodeDecoder",
       [&](const std::string& f) { multiCodeDecoder(f, d, seed ^ 4, fourBitGroup); }},
      {"speech_decoder", "W8A16", "SpeechDecoder", [&](const std::string& f) { speechDecoder(f, d, seed ^ 5); }},
  };
  std::vector<GeneratedModel> made;
  for (const Plan& plan : plans) {
    std::string folder = base::joinPath(
        base::joinPath(base::joinPath(base::joinPath(base::joinPath(out, "qwen3_tts"), plan.component), version),
                       plan.variant),
        std::string(plan.name) + ".mlmodelc");
    plan.make(folder);
    // The non-throwing overload is used, so a weight.bin whose size cannot be read is reported as
    // 0 bytes and the run continues.
    std::error_code error;
    auto bytes = std::filesystem::file_size(folder + "/weight.bin", error);
    made.push_back({plan.component, plan.variant, folder, error ? 0 : int64_t(bytes)});
    if (progress) progress(made.back());
  }
  return made;
}

}  // namespace tools
