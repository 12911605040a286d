// The transformer step shared by the decoders: one token through a stack of
// pre-norm layers (RMSNorm, attention over a fixed-length cache given as
// input, SwiGLU), Qwen3 style.
//
// Cache layout: a key (or value) cache is [1, layers x kvHeads x headDim, 1,
// maxSeq] half floats; channel (layer, head, i) is row (layer x kvHeads +
// head) x headDim + i, and element (channel, position) lies at channel x
// maxSeq + position. A step reads the caches in place and does not change
// them: it returns this token's key and value columns, which the caller writes
// at the position the update mask names.
//
// Attention follows the masks as the models define them: the key at position
// t is cache[t] x (1 - update[t]) + newKey x update[t] (likewise the value),
// and the additive padding mask is added to the scores (with an attention
// window, positions that fell out of it count as closed). Positions whose
// padding mask is -10000 or below count as closed and are skipped (their
// weight is exp(-10000), zero in any float format), unless every position is
// closed, when the plain additive rule applies to all of them.
#pragma once

#include <string>
#include <vector>

#include "speech/runtime/Architecture.h"
#include "speech/runtime/Ops.h"

namespace speech::runtime {

struct TransformerShape {
  int64_t layers = 0;
  int64_t width = 0;
  int64_t heads = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  int64_t ffn = 0;
  int64_t maxSeq = 0;
  double eps = 1e-6;
  double ropeTheta = 1e6;
  bool qkNorm = false;      // RMSNorm of every query and key head before the rotation
  bool layerScale = false;  // per-channel scales on the attention and MLP outputs
  // 0: a step attends to every open cache position; else to the newest
  // `attentionWindow` positions only, its own included (a sliding window:
  // cache positions below cache_length - attentionWindow + 1 are closed
  // whatever the padding mask says).
  int64_t attentionWindow = 0;

  int64_t cacheDim() const { return layers * kvHeads * headDim; }
  // Reads layers, width, heads, kv_heads, head_dim, ffn, max_seq, eps,
  // rope_theta and, when present, attention_window from the config.
  static TransformerShape fromConfig(const LoadContext& context);
};

// One step's view of the cache inputs.
struct CacheInputs {
  const Float16* keyCache;
  const Float16* valueCache;
  const Float16* updateMask;   // maxSeq values
  const Float16* paddingMask;  // maxSeq values
  int64_t position;            // the rotary position of this token
};

struct MaskPlan;

class Transformer {
 public:
  // Tensors (per layer i, under "layers.i."): input_norm.weight,
  // attn.q / attn.k / attn.v / attn.o, attn.q_norm.weight and
  // attn.k_norm.weight (qkNorm), post_attention_norm.weight, mlp.gate /
  // mlp.up / mlp.down, attn_layer_scale and mlp_layer_scale (layerScale).
  Transformer(const LoadContext& context, const TransformerShape& shape);

  const TransformerShape& shape() const { return shape_; }

  // x (width floats) in place; writes cacheDim half floats to each update.
  void step(float* x, const CacheInputs& cache, Float16* keyUpdate, Float16* valueUpdate, Scratch& scratch) const;

  // `steps` consecutive steps in one pass, each weight read once for all of
  // them (Model::predictSteps): x holds their inputs one after another
  // (width floats each), in place; step s's columns go to keyUpdates and
  // valueUpdates + s x cacheDim. `cache` is the first step's view.
  void steps(float* x, int64_t steps, const CacheInputs& cache, Float16* keyUpdates, Float16* valueUpdates,
             Scratch& scratch) const;

  // The input features every cached decoder takes.
  std::vector<FeatureDescription> cacheInputs() const;
  std::vector<FeatureDescription> cacheOutputs() const;

 private:
  struct Layer {
    std::vector<float> inputNorm, postNorm, qNorm, kNorm, attnScale, mlpScale;
    Matrix q, k, v, o, gate, up, down;
  };

  struct StepBuffers;
  // step() and steps(), unchecked: a lone step may go past the cache's end
  // (a sliding window's positions keep counting).
  void pass(float* x, int64_t steps, const CacheInputs& cache, Float16* keyUpdates, Float16* valueUpdates,
            Scratch& scratch) const;
  void rotaryTables(int64_t position, float* cosines, float* sines) const;
  // With a sliding window, the keys more than attentionWindow - 1 positions
  // before `position` are closed in the additive mask.
  void closeOutsideTheWindow(float* add, int64_t position) const;
  void normAndRotate(const Layer& layer, float* q, float* key, const float* cosines, const float* sines) const;
  void planSteps(const CacheInputs& cache, StepBuffers& buffers, Scratch& scratch) const;
  void attendSteps(int64_t index, const CacheInputs& cache, Float16* keyUpdates, Float16* valueUpdates,
                   StepBuffers& buffers) const;
  void layerSteps(int64_t index, float* x, const CacheInputs& cache, Float16* keyUpdates, Float16* valueUpdates,
                  StepBuffers& buffers) const;

  // Attention of one step in one layer; `layerKeys` and `layerValues` are
  // the layer's rows of the caches.
  void attend(const float* q, const float* keyNew, const float* valueNew, const Float16* layerKeys,
              const Float16* layerValues, const MaskPlan& plan, float* out, float* work) const;

  TransformerShape shape_;
  std::vector<Layer> layers_;
  std::vector<float> inverseFrequencies_;
};

// The cache inputs of a decoder model, checked: position from cache_length.
int64_t cachePosition(const MultiArray& cacheLength);

}  // namespace speech::runtime
