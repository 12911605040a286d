/*
 * Runs transformer layers over a key/value cache that it reads but never writes. fromConfig checks
 * the sizes, the constructor loads weights to match, and step() and steps() both lead into pass(),
 * which takes its buffers from the caller's scratch. There planSteps settles each step's masks and
 * rotation tables once, then layerSteps runs layer by layer, adding attention and MLP results into
 * x. The new key and value columns go to the update buffers for the caller to store. The methods
 * that run steps are const and keep their working state in StepBuffers and scratch.
 */
#include "speech/runtime/architectures/Transformer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/runtime/RuntimeError.h"
#include "speech/runtime/ThreadPool.h"

namespace speech::runtime {

// The sizes checked here are what the later code divides and indexes by. qkNorm and layerScale are
// not read from the config, so they stay false unless the caller sets them before constructing a
// Transformer.
TransformerShape TransformerShape::fromConfig(const LoadContext& context) {
  TransformerShape shape;
  shape.layers = context.integer("layers");
  shape.width = context.integer("width");
  shape.heads = context.integer("heads");
  shape.kvHeads = context.integer("kv_heads");
  shape.headDim = context.integer("head_dim");
  shape.ffn = context.integer("ffn");
  shape.maxSeq = context.integer("max_seq");
  shape.eps = context.number("eps");
  shape.ropeTheta = context.number("rope_theta");
  shape.attentionWindow = context.integer("attention_window", 0);
  if (shape.layers <= 0 || shape.width <= 0 || shape.heads <= 0 || shape.kvHeads <= 0 || shape.headDim <= 0 ||
      shape.ffn <= 0 || shape.maxSeq <= 0)
    throw LoadProblem("config has an empty transformer size");
  // attend() gives each kv head heads / kvHeads query heads. With 8 heads and 3 kv heads the
  // division would give 2, and query heads 6 and 7 would never be computed.
  if (shape.heads % shape.kvHeads != 0) throw LoadProblem("config heads is not a multiple of kv_heads");
  // rotate() pairs element i with element i + headDim / 2, so an odd size would leave one element
  // without a partner.
  if (shape.headDim % 2 != 0) throw LoadProblem("config head_dim is odd");
  if (shape.attentionWindow < 0) throw LoadProblem("config attention_window is negative");
  return shape;
}

Transformer::Transformer(const LoadContext& context, const TransformerShape& shape) : shape_(shape) {
  const int64_t w = shape.width, hd = shape.headDim;
  for (int64_t i = 0; i < shape.layers; ++i) {
    std::string prefix = "layers." + std::to_string(i) + ".";
    Layer layer;
    layer.inputNorm = context.floats(prefix + "input_norm.weight", {w});
    layer.postNorm = context.floats(prefix + "post_attention_norm.weight", {w});
    // Shapes are output by input: q maps width to heads x headDim, while k and v map to the
    // smaller kvHeads x headDim when query heads share keys.
    layer.q = context.matrix(prefix + "attn.q", {shape.heads * hd, w});
    layer.k = context.matrix(prefix + "attn.k", {shape.kvHeads * hd, w});
    layer.v = context.matrix(prefix + "attn.v", {shape.kvHeads * hd, w});
    layer.o = context.matrix(prefix + "attn.o", {w, shape.heads * hd});
    // The norms have headDim weights, not one set per head: normAndRotate applies the same vector
    // to each head of the layer.
    if (shape.qkNorm) {
      layer.qNorm = context.floats(prefix + "attn.q_norm.weight", {hd});
      layer.kNorm = context.floats(prefix + "attn.k_norm.weight", {hd});
    }
    layer.gate = context.matrix(prefix + "mlp.gate", {shape.ffn, w});
    layer.up = context.matrix(prefix + "mlp.up", {shape.ffn, w});
    layer.down = context.matrix(prefix + "mlp.down", {w, shape.ffn});
    if (shape.layerScale) {
      layer.attnScale = context.floats(prefix + "attn_layer_scale", {w});
      layer.mlpScale = context.floats(prefix + "mlp_layer_scale", {w});
    }
    layers_.push_back(std::move(layer));
  }
  // One frequency per rotated pair, theta^(-2i / headDim). With headDim 4 and theta 10000 the two
  // values are 1 and 0.01, so later pairs turn more slowly with position.
  for (int64_t i = 0; i < hd / 2; ++i)
    inverseFrequencies_.push_back(float(std::pow(shape.ropeTheta, -2.0 * double(i) / double(hd))));
}

std::vector<FeatureDescription> Transformer::cacheInputs() const {
  return cacheInputFeatures(shape_.cacheDim(), shape_.maxSeq);
}

std::vector<FeatureDescription> Transformer::cacheOutputs() const { return cacheOutputFeatures(shape_.cacheDim()); }

// Reads the first element as int32 and refuses negatives. The upper end is left open here because
// a lone step may count past the cache, while steps() makes its own range check.
int64_t cachePosition(const MultiArray& cacheLength) {
  int32_t position = cacheLength.data<int32_t>()[0];
  if (position < 0) throw RuntimeError("cache_length " + std::to_string(position) + " is negative");
  return position;
}

// Which cache positions a step looks at, and how.
struct MaskPlan {
  // One past the last open position, so closed positions before it are still visited and need
  // their -infinity.
  int64_t count = 0;        // positions [0, count) take part
  const float* add;         // additive mask; -infinity for closed positions
  const float* update;      // the update mask
};

namespace {

// Tests use "> CLOSED", so a mask value of exactly -10000 is closed. Half floats hold -10000
// exactly, so converting the mask does not move it across this limit.
constexpr float CLOSED = -10000.0f;

// Turns each pair (head[i], head[i + half]) by its angle in place. Both values are read before
// either is written; at a quarter turn (cosine 0, sine 1) the pair (a, b) becomes (-b, a).
void rotate(float* head, int64_t headDim, const float* cosines, const float* sines) {
  int64_t half = headDim / 2;
  for (int64_t i = 0; i < half; ++i) {
    float a = head[i], b = head[i + half];
    head[i] = a * cosines[i] - b * sines[i];
    head[i + half] = b * cosines[i] + a * sines[i];
  }
}

// The positions a step attends to, from its masks as floats; closed
// positions within the plan become -infinity in `add`.
MaskPlan planMasks(float* add, const float* update, int64_t maxSeq) {
  MaskPlan plan;
  plan.add = add;
  plan.update = update;
  bool anyOpen = false;
  // Finds the last open position. For masks {-10000, 0, 0, -10000, -10000} count becomes 3: entry
  // 0 is then set to -infinity below, and entries 3 and 4 are never visited.
  for (int64_t t = 0; t < maxSeq; ++t) {
    if (add[t] > CLOSED) {
      anyOpen = true;
      plan.count = t + 1;
    }
  }
  if (!anyOpen) {
    // The mask values stay as they are here. Turning them into -infinity would leave no finite
    // score, and attend() would return zeros instead of a softmax over the cache.
    plan.count = maxSeq;  // everything closed: the additive rule over all positions
    return plan;
  }
  for (int64_t t = 0; t < plan.count; ++t)
    if (!(add[t] > CLOSED)) add[t] = -std::numeric_limits<float>::infinity();
  return plan;
}

}  // namespace

void Transformer::closeOutsideTheWindow(float* add, int64_t position) const {
  if (shape_.attentionWindow <= 0) return;
  // With position 10 and a window of 4 this closes 0 to 6 and leaves 7 to 10 as the padding mask
  // has them. The second bound keeps the writes inside the mask when position has run past maxSeq.
  for (int64_t t = 0; t <= position - shape_.attentionWindow && t < shape_.maxSeq; ++t) add[t] = CLOSED;
}

// Softmax attention for one step, one output of headDim floats per query head. A dot product is
// linear in the key, so blending the cached and new scores by the update mask equals scoring the
// blended key, and no blended cache has to be built. The values are split the same way into cached
// weights and one weight for the new value.
void Transformer::attend(const float* q, const float* keyNew, const float* valueNew, const Float16* layerKeys,
                         const Float16* layerValues, const MaskPlan& plan, float* out, float* work) const {
  const int64_t hd = shape_.headDim, maxSeq = shape_.maxSeq, n = plan.count;
  const int64_t group = shape_.heads / shape_.kvHeads;
  const float scale = 1.0f / std::sqrt(float(hd));
  const KernelTable& k = kernels();
  // Per kv head: the scores and weights of its query heads (2 x (n + 16)
  // floats each in `work`).
  auto kvHead = [&](int64_t g) {
    // Each kv head has its own stretch of work, so heads running on different threads never write
    // to the same floats.
    float* scores = work + g * 2 * (n + 16);
    float* weights = scores + n + 16;
    const Float16* keys = layerKeys + g * hd * maxSeq;
    const Float16* values = layerValues + g * hd * maxSeq;
    for (int64_t j = 0; j < group; ++j) {
      // With 8 query heads and 2 kv heads, group is 4 and kv head 1 serves query heads 4 to 7.
      int64_t h = g * group + j;
      const float* qh = q + h * hd;
      float newScore = k.dot(qh, keyNew + g * hd, hd);
      k.attentionScores(keys, maxSeq, hd, qh, n, scores);
      float max = -std::numeric_limits<float>::infinity();
      for (int64_t t = 0; t < n; ++t) {
        float m = plan.update[t];
        // An update mask of 1 replaces the cached score with the new one, and 0 keeps the cached
        // score without touching newScore.
        float s = m == 0 ? scores[t] : scores[t] * (1 - m) + newScore * m;
        s = s * scale + plan.add[t];
        scores[t] = s;
        if (s > max) max = s;
      }
      float* outHead = out + h * hd;
      // With no finite score there is nothing to normalise by, so the head contributes zeros
      // rather than the result of dividing by an empty sum.
      if (n == 0 || max == -std::numeric_limits<float>::infinity()) {
        for (int64_t i = 0; i < hd; ++i) outHead[i] = 0;
        continue;
      }
      float sum = k.expAndSum(scores, n, max);
      float newWeight = 0;
      for (int64_t t = 0; t < n; ++t) {
        float p = scores[t] / sum;
        float m = plan.update[t];
        // A position with weight 0.3 and mask 1 gives 0 to the cached value and 0.3 to newWeight,
        // which the axpy below applies to this step's own value.
        weights[t] = p * (1 - m);
        newWeight += p * m;
      }
      k.attentionValues(values, maxSeq, hd, weights, n, outHead);
      if (newWeight != 0) k.axpy(newWeight, valueNew + g * hd, outHead, hd);
    }
  };
  // Short plans stay on the calling thread. With 16 heads of 64 the pool is used from 32 positions
  // on, since 32 x 64 x 16 is 32768.
  bool threaded = n * hd * shape_.heads >= 32768;
  if (threaded) {
    ThreadPool::shared().parallelFor(shape_.kvHeads, kvHead);
  } else {
    for (int64_t g = 0; g < shape_.kvHeads; ++g) kvHead(g);
  }
}

// The angle is formed in double and narrowed only after the cosine and sine, which keeps precision
// at large positions. The tables depend on position alone, so every layer shares them.
void Transformer::rotaryTables(int64_t position, float* cosines, float* sines) const {
  for (int64_t i = 0; i < shape_.headDim / 2; ++i) {
    double angle = double(position) * double(inverseFrequencies_[size_t(i)]);
    cosines[i] = float(std::cos(angle));
    sines[i] = float(std::sin(angle));
  }
}

// Works in place on one step's heads. The norm comes before the rotation, and values are not
// passed in because rotation applies to queries and keys only.
void Transformer::normAndRotate(const Layer& layer, float* q, float* key, const float* cosines,
                                const float* sines) const {
  const KernelTable& k = kernels();
  const int64_t hd = shape_.headDim;
  const float eps = float(shape_.eps);
  for (int64_t h = 0; h < shape_.heads; ++h) {
    if (shape_.qkNorm) k.rmsNorm(q + h * hd, layer.qNorm.data(), hd, eps, q + h * hd);
    rotate(q + h * hd, hd, cosines, sines);
  }
  for (int64_t h = 0; h < shape_.kvHeads; ++h) {
    if (shape_.qkNorm) k.rmsNorm(key + h * hd, layer.kNorm.data(), hd, eps, key + h * hd);
    rotate(key + h * hd, hd, cosines, sines);
  }
}

void Transformer::step(float* x, const CacheInputs& cache, Float16* keyUpdate, Float16* valueUpdate,
                       Scratch& scratch) const {
  // A lone step uses cache.position for the rotation and the window but never as an index into the
  // cache, so it needs no range check.
  pass(x, 1, cache, keyUpdate, valueUpdate, scratch);
}

// ----- one or several steps in one pass --------------------------------------
//
// Every step goes through the same arithmetic, alone or in a pass: the
// projections give each step the bits of its own matrix-vector product, and
// each step attends with the masks the caller's cache would hold at that
// step. A lone step reads the cache in place; the steps of a longer pass read
// a copy of the layer's rows that also holds the earlier steps' columns. The
// step's own cache position holds its new column in that copy, where a lone
// step sees what the cache held there; with the update mask at one that entry
// only ever enters multiplied by zero.

// The per-step buffers of a pass.
struct Transformer::StepBuffers {
  int64_t steps;
  float *normed, *q, *key, *value, *attended, *projected, *gate, *up, *work;
  float *cosines, *sines;
  std::vector<MaskPlan> plans;
  Float16 *layerKeys, *layerValues;  // several steps: one layer's rows of the caches, with the new columns
};

void Transformer::planSteps(const CacheInputs& cache, StepBuffers& b, Scratch& scratch) const {
  const int64_t maxSeq = shape_.maxSeq, start = cache.position;
  // Raw masks step by step, as the caller's cache update leaves them.
  float* add = scratch.floats(maxSeq);
  float* update = scratch.floats(maxSeq);
  halfToFloat(cache.paddingMask, add, size_t(maxSeq));
  halfToFloat(cache.updateMask, update, size_t(maxSeq));
  int64_t longest = 0;
  for (int64_t s = 0; s < b.steps; ++s) {
    // Moves the running masks on by one step. With start 5 and s = 1, position 5 stops being the
    // updated one, position 6 takes its place and is opened; the first step uses the caller's
    // masks unchanged.
    if (s > 0) {
      update[start + s - 1] = 0;
      update[start + s] = 1;
      add[start + s] = 0;
    }
    // Each step needs its own copy: the plan keeps pointers to it, and the window and planMasks
    // overwrite entries that the running mask must still hold for the next step.
    float* stepAdd = scratch.floats(maxSeq);
    float* stepUpdate = scratch.floats(maxSeq);
    std::copy(add, add + maxSeq, stepAdd);
    std::copy(update, update + maxSeq, stepUpdate);
    // Must come before planMasks, which turns the positions closed here into -infinity or leaves
    // them out of count.
    closeOutsideTheWindow(stepAdd, start + s);
    b.plans.push_back(planMasks(stepAdd, stepUpdate, maxSeq));
    longest = std::max(longest, b.plans.back().count);
    rotaryTables(start + s, b.cosines + s * (shape_.headDim / 2), b.sines + s * (shape_.headDim / 2));
  }
  // Sized for the longest plan, because the steps use this one buffer in turn and attend() lays it
  // out by its own plan's count.
  b.work = scratch.floats(shape_.kvHeads * 2 * (longest + 16));
}

void Transformer::attendSteps(int64_t index, const CacheInputs& cache, Float16* keyUpdates,
                              Float16* valueUpdates, StepBuffers& b) const {
  const int64_t maxSeq = shape_.maxSeq, kvWidth = shape_.kvHeads * shape_.headDim;
  const int64_t qWidth = shape_.heads * shape_.headDim, cacheDim = shape_.cacheDim();
  // Skips the rows of earlier layers. With 2 kv heads of 4, maxSeq 10 and index 3 the offset is 3
  // x 8 x 10 = 240.
  const int64_t layerRows = index * kvWidth * maxSeq;
  const Float16* keys = cache.keyCache + layerRows;
  const Float16* values = cache.valueCache + layerRows;
  const bool copied = b.steps > 1;
  // The caller's caches are const and lack the columns made during this pass, so a longer pass
  // works on a copy that is refilled for each layer.
  if (copied) {
    std::copy(keys, keys + kvWidth * maxSeq, b.layerKeys);
    std::copy(values, values + kvWidth * maxSeq, b.layerValues);
    keys = b.layerKeys;
    values = b.layerValues;
  }
  for (int64_t s = 0; s < b.steps; ++s) {
    // The columns go to the cache as half floats; attend to exactly those.
    Float16* keyColumn = keyUpdates + s * cacheDim + index * kvWidth;
    Float16* valueColumn = valueUpdates + s * cacheDim + index * kvWidth;
    float* key = b.key + s * kvWidth;
    float* value = b.value + s * kvWidth;
    // The round trip gives this step the same rounded numbers that later steps will read from the
    // cache.
    floatToHalf(key, keyColumn, size_t(kvWidth));
    floatToHalf(value, valueColumn, size_t(kvWidth));
    halfToFloat(keyColumn, key, size_t(kvWidth));
    halfToFloat(valueColumn, value, size_t(kvWidth));
    if (!copied) continue;
    const int64_t position = cache.position + s;
    for (int64_t c = 0; c < kvWidth; ++c) {
      // A column is spread out in memory: each channel is a row of maxSeq positions, so
      // neighbouring channels lie maxSeq elements apart.
      b.layerKeys[c * maxSeq + position] = keyColumn[c];
      b.layerValues[c * maxSeq + position] = valueColumn[c];
    }
  }
  // Steps run one after another since they share b.work; any threading happens across kv heads
  // inside attend().
  for (int64_t s = 0; s < b.steps; ++s)
    attend(b.q + s * qWidth, b.key + s * kvWidth, b.value + s * kvWidth, keys, values, b.plans[size_t(s)],
           b.attended + s * qWidth, b.work);
}

void Transformer::layerSteps(int64_t index, float* x, const CacheInputs& cache, Float16* keyUpdates,
                             Float16* valueUpdates, StepBuffers& b) const {
  const Layer& layer = layers_[size_t(index)];
  const KernelTable& k = kernels();
  const int64_t w = shape_.width, hd = shape_.headDim, ffn = shape_.ffn, n = b.steps;
  const int64_t qWidth = shape_.heads * hd, kvWidth = shape_.kvHeads * hd;
  const float eps = float(shape_.eps);
  auto scaled = [&](const std::vector<float>& scale) {
    if (!shape_.layerScale) return;
    for (int64_t s = 0; s < n; ++s)
      for (int64_t i = 0; i < w; ++i) b.projected[s * w + i] *= scale[size_t(i)];
  };

  // The norm writes to b.normed so that x keeps the residual the attention result is added to.
  for (int64_t s = 0; s < n; ++s) k.rmsNorm(x + s * w, layer.inputNorm.data(), w, eps, b.normed + s * w);
  linearSteps({{&layer.q, b.q}, {&layer.k, b.key}, {&layer.v, b.value}}, b.normed, n);
  // Keys must be normed and rotated before attendSteps stores them. The cache thus holds finished
  // keys, and later steps use them without rotating again.
  for (int64_t s = 0; s < n; ++s)
    normAndRotate(layer, b.q + s * qWidth, b.key + s * kvWidth, b.cosines + s * (hd / 2), b.sines + s * (hd / 2));
  attendSteps(index, cache, keyUpdates, valueUpdates, b);
  linearSteps({{&layer.o, b.projected}}, b.attended, n);
  scaled(layer.attnScale);
  addInPlace(x, b.projected, n * w);

  // Reads x after the attention result was added, and reuses b.normed and b.projected, whose
  // earlier contents are no longer needed.
  for (int64_t s = 0; s < n; ++s) k.rmsNorm(x + s * w, layer.postNorm.data(), w, eps, b.normed + s * w);
  linearSteps({{&layer.gate, b.gate}, {&layer.up, b.up}}, b.normed, n);
  // The gated product ends up in b.gate, which is where the down projection reads it.
  for (int64_t s = 0; s < n; ++s) k.swiglu(b.gate + s * ffn, b.up + s * ffn, ffn);
  linearSteps({{&layer.down, b.projected}}, b.gate, n);
  scaled(layer.mlpScale);
  addInPlace(x, b.projected, n * w);
}

void Transformer::steps(float* x, int64_t steps, const CacheInputs& cache, Float16* keyUpdates,
                        Float16* valueUpdates, Scratch& scratch) const {
  // Later steps write masks and columns at position + s. With maxSeq 1024, 4 steps from 1020 fit
  // and 5 are refused before anything is written.
  if (cache.position + steps > shape_.maxSeq)
    throw RuntimeError(std::to_string(steps) + " steps from position " + std::to_string(cache.position) +
                       " run past the cache's " + std::to_string(shape_.maxSeq) + " positions");
  pass(x, steps, cache, keyUpdates, valueUpdates, scratch);
}

void Transformer::pass(float* x, int64_t steps, const CacheInputs& cache, Float16* keyUpdates,
                       Float16* valueUpdates, Scratch& scratch) const {
  const int64_t w = shape_.width, hd = shape_.headDim, ffn = shape_.ffn, maxSeq = shape_.maxSeq;
  const int64_t qWidth = shape_.heads * hd, kvWidth = shape_.kvHeads * hd;
  // Zeroed, so layerKeys and layerValues stay null for a lone step, which never uses them.
  StepBuffers b{};
  b.steps = steps;
  b.normed = scratch.floats(steps * std::max(w, ffn));
  b.q = scratch.floats(steps * qWidth);
  b.key = scratch.floats(steps * kvWidth);
  b.value = scratch.floats(steps * kvWidth);
  b.attended = scratch.floats(steps * qWidth);
  b.projected = scratch.floats(steps * w);
  b.gate = scratch.floats(steps * ffn);
  b.up = scratch.floats(steps * ffn);
  b.cosines = scratch.floats(steps * (hd / 2));
  b.sines = scratch.floats(steps * (hd / 2));
  if (steps > 1) {
    // Half floats, two to a float of scratch.
    b.layerKeys = reinterpret_cast<Float16*>(scratch.floats((kvWidth * maxSeq + 1) / 2));
    b.layerValues = reinterpret_cast<Float16*>(scratch.floats((kvWidth * maxSeq + 1) / 2));
  }
  // Must run before the layers, which read its plans, rotation tables and work buffer.
  planSteps(cache, b, scratch);
  for (int64_t index = 0; index < shape_.layers; ++index) layerSteps(index, x, cache, keyUpdates, valueUpdates, b);
}

}  // namespace speech::runtime
