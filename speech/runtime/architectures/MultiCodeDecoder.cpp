// The multi-code decoder: one step of the small transformer that expands a
// frame's first code into the other codebooks. Inputs as the code decoder's
// (input_embeds, cache_length, the two masks, key_cache, value_cache); gives
//   all_logits            float16 [1, heads, vocabulary]  one head per codebook
//   key_cache_updates     float16 [1, cacheDim, 1, 1]
//   value_cache_updates   float16 [1, cacheDim, 1, 1]
// Layers have q/k norms; tensors "norm.weight" [width] and "heads"
// [heads x vocabulary, width] (head k is rows k x vocabulary ...).
#include <algorithm>

#include "speech/runtime/architectures/Transformer.h"

namespace speech::runtime {
namespace {

class MultiCodeDecoder : public Architecture {
 public:
  explicit MultiCodeDecoder(const LoadContext& context)
      : shape_(withQkNorm(TransformerShape::fromConfig(context))),
        transformer_(context, shape_),
        heads_(context.integer("output_heads")),
        vocabulary_(context.integer("vocabulary")) {
    if (heads_ <= 0 || vocabulary_ <= 0) throw LoadProblem("config has no output heads");
    norm_ = context.floats("norm.weight", {shape_.width});
    outputHeads_ = context.matrix("heads", {heads_ * vocabulary_, shape_.width});
  }

  std::vector<FeatureDescription> inputs() const override {
    std::vector<FeatureDescription> list = {{"input_embeds", ElementType::float16, {1, shape_.width, 1, 1}}};
    for (auto& feature : transformer_.cacheInputs()) list.push_back(feature);
    return list;
  }

  std::vector<FeatureDescription> outputs() const override {
    std::vector<FeatureDescription> list = {{"all_logits", ElementType::float16, {1, heads_, vocabulary_}}};
    for (auto& feature : transformer_.cacheOutputs()) list.push_back(feature);
    return list;
  }

  void predict(const std::vector<const MultiArray*>& in, const std::vector<MultiArray*>& out,
               const PredictionOptions& options) const override {
    CacheInputs cache{in[4]->data<Float16>(), in[5]->data<Float16>(), in[2]->data<Float16>(),
                      in[3]->data<Float16>(), cachePosition(*in[1])};
    Scratch scratch;
    float* x = scratch.floats(shape_.width);
    halfToFloat(in[0]->data<Float16>(), x, size_t(shape_.width));
    transformer_.step(x, cache, out[1]->data<Float16>(), out[2]->data<Float16>(), scratch);
    kernels().rmsNorm(x, norm_.data(), shape_.width, float(shape_.eps), x);
    Float16* allLogits = out[0]->data<Float16>();
    float* logits = scratch.floats(vocabulary_);
    auto wanted = options.readRows.find("all_logits");
    if (wanted == options.readRows.end()) {
      for (int64_t head = 0; head < heads_; ++head) computeHead(head, x, logits, allLogits);
      return;
    }
    // Only the heads the caller samples; the others stay zero.
    std::fill(allLogits, allLogits + heads_ * vocabulary_, Float16(0));
    for (int64_t head : wanted->second)
      if (head >= 0 && head < heads_) computeHead(head, x, logits, allLogits);
  }

  void computeHead(int64_t head, const float* x, float* logits, Float16* allLogits) const {
    linear(outputHeads_.rowRange(head * vocabulary_, vocabulary_), x, logits);
    floatToHalf(logits, allLogits + head * vocabulary_, size_t(vocabulary_));
  }

 private:
  static TransformerShape withQkNorm(TransformerShape shape) {
    shape.qkNorm = true;
    return shape;
  }

  TransformerShape shape_;
  Transformer transformer_;
  int64_t heads_;
  int64_t vocabulary_;
  std::vector<float> norm_;
  Matrix outputHeads_;
};

}  // namespace

std::unique_ptr<Architecture> makeMultiCodeDecoder(const LoadContext& context) {
  return std::make_unique<MultiCodeDecoder>(context);
}

}  // namespace speech::runtime
