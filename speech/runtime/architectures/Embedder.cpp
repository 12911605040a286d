// One-token embedders: the code embedder (one table) and the multi-code
// embedder (fifteen tables stacked into one, addressed by code + k x 2048).
//   input_ids     int32 [1]
//   input_embeds  float16 [1, width, 1, 1]  = row input_ids of the table
#include "speech/runtime/Architecture.h"
#include "speech/runtime/Ops.h"

namespace speech::runtime {
namespace {

class Embedder : public Architecture {
 public:
  explicit Embedder(const LoadContext& context)
      : rows_(context.integer("rows")), width_(context.integer("width")) {
    if (rows_ <= 0 || width_ <= 0) throw LoadProblem("config has an empty table");
    table_ = context.matrix("embedding", {rows_, width_});
  }

  std::vector<FeatureDescription> inputs() const override { return {{"input_ids", ElementType::int32, {1}}}; }
  std::vector<FeatureDescription> outputs() const override {
    return {{"input_embeds", ElementType::float16, {1, width_, 1, 1}}};
  }

  void predict(const std::vector<const MultiArray*>& inputs, const std::vector<MultiArray*>& outputs,
               const PredictionOptions&) const override {
    int32_t id = inputs[0]->data<int32_t>()[0];
    if (id < 0 || id >= rows_)
      throw RuntimeError("input_ids value " + std::to_string(id) + " is outside the table (0 to " +
                         std::to_string(rows_ - 1) + ")");
    Scratch scratch;
    float* row = scratch.floats(width_);
    gatherRow(table_, id, row);
    floatToHalf(row, outputs[0]->data<Float16>(), size_t(width_));
  }

 private:
  int64_t rows_;
  int64_t width_;
  Matrix table_;
};

}  // namespace

std::unique_ptr<Architecture> makeEmbedder(const LoadContext& context) { return std::make_unique<Embedder>(context); }

}  // namespace speech::runtime
