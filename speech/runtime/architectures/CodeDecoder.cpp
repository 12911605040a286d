// The code decoder: one step of the large autoregressive transformer.
//   input_embeds          float16 [1, width, 1, 1]
//   cache_length          int32 [1]             rotary position of this step
//   kv_cache_update_mask  float16 [1, maxSeq]
//   key_padding_mask      float16 [1, maxSeq]
//   key_cache             float16 [1, cacheDim, 1, maxSeq]
//   value_cache           float16 [1, cacheDim, 1, maxSeq]
// gives
//   logits                float16 [1, 1, vocabulary]   codec head over the final-normed state
//   hidden_states         float16 [1, width, 1, 1]     the final-normed state
//   key_cache_updates     float16 [1, cacheDim, 1, 1]  this step's key column
//   value_cache_updates   float16 [1, cacheDim, 1, 1]  this step's value column
// Layers have q/k norms; tensors "norm.weight" [width], "codec_head" [vocabulary, width].
#include "speech/runtime/architectures/Transformer.h"

namespace speech::runtime {
namespace {

class CodeDecoder : public Architecture {
 public:
  explicit CodeDecoder(const LoadContext& context)
      : shape_(withQkNorm(TransformerShape::fromConfig(context))),
        transformer_(context, shape_),
        vocabulary_(context.integer("vocabulary")) {
    if (vocabulary_ <= 0) throw LoadProblem("config has an empty vocabulary");
    norm_ = context.floats("norm.weight", {shape_.width});
    head_ = context.matrix("codec_head", {vocabulary_, shape_.width});
  }

  std::vector<FeatureDescription> inputs() const override {
    std::vector<FeatureDescription> list = {{"input_embeds", ElementType::float16, {1, shape_.width, 1, 1}}};
    for (auto& feature : transformer_.cacheInputs()) list.push_back(feature);
    return list;
  }

  std::vector<FeatureDescription> outputs() const override {
    std::vector<FeatureDescription> list = {
        {"logits", ElementType::float16, {1, 1, vocabulary_}},
        {"hidden_states", ElementType::float16, {1, shape_.width, 1, 1}},
    };
    for (auto& feature : transformer_.cacheOutputs()) list.push_back(feature);
    return list;
  }

  void predict(const std::vector<const MultiArray*>& in, const std::vector<MultiArray*>& out,
               const PredictionOptions&) const override {
    CacheInputs cache{in[4]->data<Float16>(), in[5]->data<Float16>(), in[2]->data<Float16>(),
                      in[3]->data<Float16>(), cachePosition(*in[1])};
    Scratch scratch;
    float* x = scratch.floats(shape_.width);
    halfToFloat(in[0]->data<Float16>(), x, size_t(shape_.width));
    transformer_.step(x, cache, out[2]->data<Float16>(), out[3]->data<Float16>(), scratch);
    kernels().rmsNorm(x, norm_.data(), shape_.width, float(shape_.eps), x);
    floatToHalf(x, out[1]->data<Float16>(), size_t(shape_.width));
    float* logits = scratch.floats(vocabulary_);
    linear(head_, x, logits);
    floatToHalf(logits, out[0]->data<Float16>(), size_t(vocabulary_));
  }

 private:
  static TransformerShape withQkNorm(TransformerShape shape) {
    shape.qkNorm = true;
    return shape;
  }

  TransformerShape shape_;
  Transformer transformer_;
  int64_t vocabulary_;
  std::vector<float> norm_;
  Matrix head_;
};

}  // namespace

std::unique_ptr<Architecture> makeCodeDecoder(const LoadContext& context) {
  return std::make_unique<CodeDecoder>(context);
}

}  // namespace speech::runtime
