#include "speech/runtime/architectures/Transformer.h"

#include <cmath>
#include <limits>

#include "speech/runtime/ThreadPool.h"

namespace speech::runtime {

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
  if (shape.layers <= 0 || shape.width <= 0 || shape.heads <= 0 || shape.kvHeads <= 0 || shape.headDim <= 0 ||
      shape.ffn <= 0 || shape.maxSeq <= 0)
    throw LoadProblem("config has an empty transformer size");
  if (shape.heads % shape.kvHeads != 0) throw LoadProblem("config heads is not a multiple of kv_heads");
  if (shape.headDim % 2 != 0) throw LoadProblem("config head_dim is odd");
  return shape;
}

Transformer::Transformer(const LoadContext& context, const TransformerShape& shape) : shape_(shape) {
  const int64_t w = shape.width, hd = shape.headDim;
  for (int64_t i = 0; i < shape.layers; ++i) {
    std::string prefix = "layers." + std::to_string(i) + ".";
    Layer layer;
    layer.inputNorm = context.floats(prefix + "input_norm.weight", {w});
    layer.postNorm = context.floats(prefix + "post_attention_norm.weight", {w});
    layer.q = context.matrix(prefix + "attn.q", {shape.heads * hd, w});
    layer.k = context.matrix(prefix + "attn.k", {shape.kvHeads * hd, w});
    layer.v = context.matrix(prefix + "attn.v", {shape.kvHeads * hd, w});
    layer.o = context.matrix(prefix + "attn.o", {w, shape.heads * hd});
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
  for (int64_t i = 0; i < hd / 2; ++i)
    inverseFrequencies_.push_back(float(std::pow(shape.ropeTheta, -2.0 * double(i) / double(hd))));
}

std::vector<FeatureDescription> Transformer::cacheInputs() const {
  const int64_t d = shape_.cacheDim(), l = shape_.maxSeq;
  return {
      {"cache_length", ElementType::int32, {1}},
      {"kv_cache_update_mask", ElementType::float16, {1, l}},
      {"key_padding_mask", ElementType::float16, {1, l}},
      {"key_cache", ElementType::float16, {1, d, 1, l}},
      {"value_cache", ElementType::float16, {1, d, 1, l}},
  };
}

std::vector<FeatureDescription> Transformer::cacheOutputs() const {
  const int64_t d = shape_.cacheDim();
  return {
      {"key_cache_updates", ElementType::float16, {1, d, 1, 1}},
      {"value_cache_updates", ElementType::float16, {1, d, 1, 1}},
  };
}

int64_t cachePosition(const MultiArray& cacheLength) {
  int32_t position = cacheLength.data<int32_t>()[0];
  if (position < 0) throw RuntimeError("cache_length " + std::to_string(position) + " is negative");
  return position;
}

// Which cache positions a step looks at, and how.
struct MaskPlan {
  int64_t count = 0;        // positions [0, count) take part
  const float* add;         // additive mask; -infinity for closed positions
  const float* update;      // the update mask
};

namespace {

constexpr float CLOSED = -10000.0f;

void rotate(float* head, int64_t headDim, const float* cosines, const float* sines) {
  int64_t half = headDim / 2;
  for (int64_t i = 0; i < half; ++i) {
    float a = head[i], b = head[i + half];
    head[i] = a * cosines[i] - b * sines[i];
    head[i + half] = b * cosines[i] + a * sines[i];
  }
}

}  // namespace

void Transformer::attend(const Layer& layer, int64_t index, const float* q, const float* keyNew,
                         const float* valueNew, const CacheInputs& cache, const MaskPlan& plan, float* out,
                         float* work) const {
  const int64_t hd = shape_.headDim, maxSeq = shape_.maxSeq, n = plan.count;
  const int64_t group = shape_.heads / shape_.kvHeads;
  const float scale = 1.0f / std::sqrt(float(hd));
  const KernelTable& k = kernels();
  // Per kv head: the scores and weights of its query heads (2 x (n + 16)
  // floats each in `work`).
  auto kvHead = [&](int64_t g) {
    float* scores = work + g * 2 * (n + 16);
    float* weights = scores + n + 16;
    int64_t channel = (index * shape_.kvHeads + g) * hd;
    const Float16* keys = cache.keyCache + channel * maxSeq;
    const Float16* values = cache.valueCache + channel * maxSeq;
    for (int64_t j = 0; j < group; ++j) {
      int64_t h = g * group + j;
      const float* qh = q + h * hd;
      float newScore = k.dot(qh, keyNew + g * hd, hd);
      k.attentionScores(keys, maxSeq, hd, qh, n, scores);
      float max = -std::numeric_limits<float>::infinity();
      for (int64_t t = 0; t < n; ++t) {
        float m = plan.update[t];
        float s = m == 0 ? scores[t] : scores[t] * (1 - m) + newScore * m;
        s = s * scale + plan.add[t];
        scores[t] = s;
        if (s > max) max = s;
      }
      float* outHead = out + h * hd;
      if (n == 0 || max == -std::numeric_limits<float>::infinity()) {
        for (int64_t i = 0; i < hd; ++i) outHead[i] = 0;
        continue;
      }
      float sum = k.expAndSum(scores, n, max);
      float newWeight = 0;
      for (int64_t t = 0; t < n; ++t) {
        float p = scores[t] / sum;
        float m = plan.update[t];
        weights[t] = p * (1 - m);
        newWeight += p * m;
      }
      k.attentionValues(values, maxSeq, hd, weights, n, outHead);
      if (newWeight != 0) k.axpy(newWeight, valueNew + g * hd, outHead, hd);
    }
  };
  bool threaded = n * hd * shape_.heads >= 32768;
  if (threaded) {
    ThreadPool::shared().parallelFor(shape_.kvHeads, kvHead);
  } else {
    for (int64_t g = 0; g < shape_.kvHeads; ++g) kvHead(g);
  }
}

void Transformer::step(float* x, const CacheInputs& cache, Float16* keyUpdate, Float16* valueUpdate,
                       Scratch& scratch) const {
  const int64_t w = shape_.width, hd = shape_.headDim, maxSeq = shape_.maxSeq;
  const int64_t qWidth = shape_.heads * hd, kvWidth = shape_.kvHeads * hd;
  const KernelTable& k = kernels();
  const float eps = float(shape_.eps);

  // Masks, once for all layers.
  float* add = scratch.floats(maxSeq);
  float* update = scratch.floats(maxSeq);
  halfToFloat(cache.paddingMask, add, size_t(maxSeq));
  halfToFloat(cache.updateMask, update, size_t(maxSeq));
  MaskPlan plan;
  plan.add = add;
  plan.update = update;
  bool anyOpen = false;
  for (int64_t t = 0; t < maxSeq; ++t) {
    if (add[t] > CLOSED) {
      anyOpen = true;
      plan.count = t + 1;
    }
  }
  if (anyOpen) {
    for (int64_t t = 0; t < plan.count; ++t)
      if (!(add[t] > CLOSED)) add[t] = -std::numeric_limits<float>::infinity();
  } else {
    plan.count = maxSeq;  // everything closed: the additive rule over all positions
  }

  float* cosines = scratch.floats(hd / 2);
  float* sines = scratch.floats(hd / 2);
  for (int64_t i = 0; i < hd / 2; ++i) {
    double angle = double(cache.position) * double(inverseFrequencies_[size_t(i)]);
    cosines[i] = float(std::cos(angle));
    sines[i] = float(std::sin(angle));
  }

  float* normed = scratch.floats(std::max(w, shape_.ffn));
  float* q = scratch.floats(qWidth);
  float* key = scratch.floats(kvWidth);
  float* value = scratch.floats(kvWidth);
  float* attended = scratch.floats(qWidth);
  float* projected = scratch.floats(w);
  float* gate = scratch.floats(shape_.ffn);
  float* up = scratch.floats(shape_.ffn);
  float* work = scratch.floats(shape_.kvHeads * 2 * (plan.count + 16));

  for (int64_t index = 0; index < shape_.layers; ++index) {
    const Layer& layer = layers_[size_t(index)];
    k.rmsNorm(x, layer.inputNorm.data(), w, eps, normed);
    linearMany({{&layer.q, q}, {&layer.k, key}, {&layer.v, value}}, normed);
    for (int64_t h = 0; h < shape_.heads; ++h) {
      if (shape_.qkNorm) k.rmsNorm(q + h * hd, layer.qNorm.data(), hd, eps, q + h * hd);
      rotate(q + h * hd, hd, cosines, sines);
    }
    for (int64_t h = 0; h < shape_.kvHeads; ++h) {
      if (shape_.qkNorm) k.rmsNorm(key + h * hd, layer.kNorm.data(), hd, eps, key + h * hd);
      rotate(key + h * hd, hd, cosines, sines);
    }
    // The columns go to the cache as half floats; attend to exactly those.
    Float16* keyColumn = keyUpdate + index * kvWidth;
    Float16* valueColumn = valueUpdate + index * kvWidth;
    floatToHalf(key, keyColumn, size_t(kvWidth));
    floatToHalf(value, valueColumn, size_t(kvWidth));
    halfToFloat(keyColumn, key, size_t(kvWidth));
    halfToFloat(valueColumn, value, size_t(kvWidth));

    attend(layer, index, q, key, value, cache, plan, attended, work);
    linear(layer.o, attended, projected);
    if (shape_.layerScale)
      for (int64_t i = 0; i < w; ++i) projected[i] *= layer.attnScale[size_t(i)];
    addInPlace(x, projected, w);

    k.rmsNorm(x, layer.postNorm.data(), w, eps, normed);
    linearMany({{&layer.gate, gate}, {&layer.up, up}}, normed);
    k.swiglu(gate, up, shape_.ffn);
    linear(layer.down, gate, projected);
    if (shape_.layerScale)
      for (int64_t i = 0; i < w; ++i) projected[i] *= layer.mlpScale[size_t(i)];
    addInPlace(x, projected, w);
  }
}

}  // namespace speech::runtime
