// The text projector: a text token's embedding through a two-layer MLP.
//   input_ids     int32 [1]
//   input_embeds  float16 [1, width, 1, 1]
//     = fc2(silu(fc1(text_embedding[input_ids]) + fc1.bias)) + fc2.bias
// with text_embedding [vocabulary, textWidth], fc1 [hidden, textWidth],
// fc2 [width, hidden].
#include "speech/runtime/Architecture.h"
#include "speech/runtime/Ops.h"

namespace speech::runtime {
namespace {

// Turns one text token id into an embedding vector by looking up a table row and passing it
// through two linear layers with a SiLU between them. The constructor reads the sizes and loads
// every weight against them, so a prediction relies on those shapes without checking them again.
// Prediction only reads the members and keeps its intermediate values in a local scratch object.
class TextProjector : public Architecture {
 public:
  explicit TextProjector(const LoadContext& context)
      : vocabulary_(context.integer("vocabulary")),
        textWidth_(context.integer("text_width")),
        hidden_(context.integer("hidden")),
        width_(context.integer("width")) {
    // Checked before the loads below, which use these sizes as the expected shapes.
    if (vocabulary_ <= 0 || textWidth_ <= 0 || hidden_ <= 0 || width_ <= 0) throw LoadProblem("config has an empty size");
    embedding_ = context.matrix("text_embedding", {vocabulary_, textWidth_});
    fc1_ = context.matrix("fc1", {hidden_, textWidth_});
    fc1Bias_ = context.floats("fc1.bias", {hidden_});
    fc2_ = context.matrix("fc2", {width_, hidden_});
    fc2Bias_ = context.floats("fc2.bias", {width_});
  }

  std::vector<FeatureDescription> inputs() const override { return {{"input_ids", ElementType::int32, {1}}}; }
  std::vector<FeatureDescription> outputs() const override {
    return {{"input_embeds", ElementType::float16, {1, width_, 1, 1}}};
  }

  void predict(const std::vector<const MultiArray*>& inputs, const std::vector<MultiArray*>& outputs,
               const PredictionOptions&) const override {
    int32_t id = inputs[0]->data<int32_t>()[0];
    // The id selects a row of the embedding table, so it must be in range before the lookup. With
    // a vocabulary of 1000, 999 passes and 1000 throws.
    if (id < 0 || id >= vocabulary_)
      throw RuntimeError("input_ids value " + std::to_string(id) + " is outside the text vocabulary (0 to " +
                         std::to_string(vocabulary_ - 1) + ")");
    Scratch scratch;
    float* text = scratch.floats(textWidth_);
    float* hidden = scratch.floats(hidden_);
    float* out = scratch.floats(width_);
    gatherRow(embedding_, id, text);
    linear(fc1_, text, hidden);
    // The bias has to go in before the activation: SiLU is nonlinear, so adding it afterwards
    // would give a different result.
    addInPlace(hidden, fc1Bias_.data(), hidden_);
    kernels().silu(hidden, hidden_);
    linear(fc2_, hidden, out);
    addInPlace(out, fc2Bias_.data(), width_);
    // All arithmetic stays in float; only the finished vector is narrowed to the float16 output.
    floatToHalf(out, outputs[0]->data<Float16>(), size_t(width_));
  }

 private:
  int64_t vocabulary_, textWidth_, hidden_, width_;
  Matrix embedding_, fc1_, fc2_;
  std::vector<float> fc1Bias_, fc2Bias_;
};

}  // namespace

std::unique_ptr<Architecture> makeTextProjector(const LoadContext& context) {
  return std::make_unique<TextProjector>(context);
}

}  // namespace speech::runtime
