// The speech decoder: one codec frame (sixteen codes) to its audio samples.
//
//   audio_codes           int32 [1, codebooks, 1]
//   cache_length, kv_cache_update_mask, key_padding_mask, key_cache,
//   value_cache           the transformer's cache, as in the other decoders
//   hidden_context        float16 [1, hidden, 1, context]: the last `context`
//                         hidden frames, oldest first
//   pre_conv_context      float16 [1, preConvWidth, 1, kernel - 1]: the
//                         pre-convolution's inputs of the frames before,
//                         oldest first (only with config "pre_conv_history")
//   stack_context         float32 [1, history], optional (only with config
//                         "stack_history"): the stack's own history, as
//                         stack_context_update of the frame before left it
// gives
//   audio                 float16 [1, samplesPerFrame], in [-1, 1]
//   key_cache_updates, value_cache_updates   this frame's cache columns
//   hidden_context_update float16 [1, hidden, 1, 1]: this frame's hidden frame
//   pre_conv_context_update float16 [1, preConvWidth, 1, 1]: this frame's
//                         pre-convolution input (with "pre_conv_history")
//   stack_context_update  float32 [1, history]: for every stage of the
//                         upsampling stack that reads earlier rows, the last
//                         rows of its input up to this frame (with
//                         "stack_history")
//
// Steps:
//  1. Codebook embeddings: codebook k's table row for code k ("codebooks.k",
//     [codebookSize, codebookDim]); the first `first_group` codebooks are
//     summed and projected by "project_first", the rest by "project_rest"
//     (both [preConvWidth, codebookDim] with bias), and the two are added.
//     preConvWidth is config "pre_conv_width", the transformer's width when
//     absent.
//  2. A causal convolution "pre_conv" ([width, kernel, preConvWidth], bias)
//     over this frame's input and those of the kernel - 1 frames before
//     (zeros before the first frame). A model without "pre_conv_history"
//     has no inputs for those frames and sees zeros there: only the last tap
//     contributes.
//  3. The transformer (RMSNorm, layer scale, rotary attention over the
//     cache, within config "attention_window" frames when given), a final
//     RMSNorm "norm.weight", and "output_projection" [hidden, width] with
//     bias: this frame's hidden frame.
//  4. The window: the newest context - 1 frames of hidden_context followed by
//     this frame, run through the upsampling stack:
//       per ratio r of upsample_ratios: transposed conv "upsample.u.conv"
//         ([hidden, r, hidden], stride r) and a ConvNeXt block
//         "upsample.u.convnext" (depthwise causal conv "dwconv" [kernel,
//         hidden], LayerNorm "norm" eps 1e-6, "pw1" [ffn, hidden], exact GELU,
//         "pw2" [hidden, ffn], per-channel "gamma", residual);
//       "decoder.input_conv" causal conv [channels, 7, hidden];
//       per rate r of decoder_rates (channels halve each time): SnakeBeta
//         "decoder.blocks.b.snake", transposed conv "decoder.blocks.b.upsample"
//         ([channels / 2, 2r, channels], stride r), and one residual unit per
//         dilation d ("units.j": SnakeBeta "snake1", causal conv "conv1"
//         [c, 7, c] dilated by d, SnakeBeta "snake2", "conv2" [c, 1, c],
//         residual);
//       SnakeBeta "decoder.final_snake", causal conv "decoder.output_conv"
//         [1, 7, c], clamp to [-1, 1].
//     The last samplesPerFrame samples are the frame's audio.
//
// Conventions: convolution weights are [out, kernel, in] (tap-major rows);
// causal convolutions pad the start of their input with zeros; a transposed
// convolution with kernel m x r and stride r gives out[t x r + j] = bias +
// sum over a < m of W[:, j + a x r, :] . x[t - a], cut to length T x r.
// SnakeBeta(x) = x + sin(exp(alpha) x)^2 / (exp(beta) + 1e-9) per channel.
//
// The start of the sequence: frame n (n = cache_length) has n + 1 real
// frames, so while n < context - 1 the window's first context - 1 - n frames
// do not exist. The stack starts at the first real frame, and every stage
// pads its own input there with zeros, as a whole-sequence decoder does;
// running missing frames through the stack as zero hidden frames would let
// the stages' biases into the first frames' samples.
//
// Only the part of the window that the newest frame's samples depend on is
// computed (config "window": "receptive_field", the default); the result is
// the same as computing the whole window ("window": "whole").
//
// With stack_context given, the stack computes only this frame's rows: each
// stage finds the rows before them, the tail of its input as far back as its
// convolutions reach, in the history, and zeros there before the first frame
// (the zero padding at the start). Those rows are what the window path would
// compute again from the hidden frames, so both paths give the same audio;
// the window path fills stack_context_update as well, so a caller may start
// giving the history at any frame.
#include <algorithm>
#include <cmath>
#include <memory>

#include "speech/runtime/ThreadPool.h"
#include "speech/runtime/architectures/Transformer.h"

namespace speech::runtime {
namespace {

// A stretch of time-major rows [start, end) of `channels` floats, with PAD
// zero rows before `start` standing for the zero padding of causal
// convolutions (only read when start is 0).
struct Signal {
  float* base = nullptr;  // row `start` - pad
  int64_t pad = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t channels = 0;

  float* row(int64_t t) const { return base + (t - start + pad) * channels; }
  int64_t steps() const { return end - start; }
};

Signal makeSignal(Scratch& scratch, int64_t pad, int64_t start, int64_t end, int64_t channels) {
  Signal signal;
  signal.base = scratch.floats((end - start + pad) * channels);
  std::fill(signal.base, signal.base + pad * channels, 0.0f);
  signal.pad = pad;
  signal.start = start;
  signal.end = end;
  signal.channels = channels;
  return signal;
}

// Calls work(first row, rows) over rows [from, signal.end) in blocks of
// about 16K floats, spread over the threads.
template <typename Work>
void forRowBlocks(const Signal& signal, int64_t from, const Work& work) {
  int64_t block = std::max<int64_t>(1, (int64_t(16) << 10) / signal.channels);
  int64_t blocks = (signal.end - from + block - 1) / block;
  ThreadPool::shared().parallelFor(blocks, [&](int64_t b) {
    int64_t t0 = from + b * block;
    work(t0, std::min(block, signal.end - t0));
  });
}

struct Snake {
  std::vector<float> alpha;        // exp(alpha)
  std::vector<float> inverseBeta;  // 1 / (exp(beta) + 1e-9)

  static Snake load(const LoadContext& context, const std::string& name, int64_t channels) {
    Snake snake;
    for (float a : context.floats(name + ".alpha", {channels})) snake.alpha.push_back(std::exp(a));
    for (float b : context.floats(name + ".beta", {channels})) snake.inverseBeta.push_back(1.0f / (std::exp(b) + 1e-9f));
    return snake;
  }

  // Rows [from, signal.end) in place.
  void apply(const Signal& signal, int64_t from) const { apply(signal, signal, from); }

  // Rows [from, source.end) of `source` into the same rows of `target`.
  void apply(const Signal& source, const Signal& target, int64_t from) const {
    forRowBlocks(source, from, [&](int64_t t0, int64_t count) {
      kernels().snakeBeta(source.row(t0), count, source.channels, source.channels, alpha.data(), inverseBeta.data(),
                          target.row(t0));
    });
  }
};

// y += x over rows [from, x.end), in parallel.
void addRows(const Signal& y, const Signal& x, int64_t from) {
  forRowBlocks(x, from, [&](int64_t t0, int64_t count) { addInPlace(y.row(t0), x.row(t0), count * x.channels); });
}

struct Conv {
  Matrix weights;  // [out, kernel, in]
  std::vector<float> bias;
  int64_t in = 0, out = 0, kernel = 0;
  // How the products run, chosen once from the trimmed window's length:
  // with time along the vectors (over int8 weights as bfloat16 pairs packed
  // at load where the CPU multiplies those natively: int8 values are exact
  // in bfloat16, and the rounding of the scaled weights and of the inputs
  // stays well inside the error int8 weights have anyway), or, for short
  // inputs, over int8 weights packed at load; else time-major.
  bool timeAlongVectors = false;
  std::shared_ptr<const PackedWeights> packed;
  std::shared_ptr<const PairedWeights> paired;

  void plan(int64_t steps) {
    timeAlongVectors = preferTimeAlongVectors(out, steps);
    if (timeAlongVectors && weights.quantized && pairProductsAreNative())
      paired = std::make_shared<const PairedWeights>(PairedWeights::pack(weights, kernel, in));
    if (!timeAlongVectors && out >= PACKED_ROWS / 2 && PackedWeights::packable(weights, in))
      packed = std::make_shared<const PackedWeights>(PackedWeights::pack(weights, kernel, in));
  }

  void product(const std::vector<int32_t>& taps, const std::vector<int64_t>& offsets, const float* x, int64_t steps,
               float* y, int64_t yStride) const {
    if (paired) {
      convProduct(*paired, taps, offsets, x, in, steps, y, yStride, bias.data());
    } else if (packed) {
      convProduct(*packed, taps, offsets, x, in, steps, y, yStride, bias.data());
    } else {
      convProduct(weights, in, taps, offsets, x, in, steps, y, yStride, bias.data(), timeAlongVectors);
    }
  }

  static Conv load(const LoadContext& context, const std::string& name, int64_t out, int64_t kernel, int64_t in) {
    Conv conv;
    conv.weights = context.matrix(name, {out, kernel, in});
    conv.bias = context.floats(name + ".bias", {out});
    conv.in = in;
    conv.out = out;
    conv.kernel = kernel;
    return conv;
  }

  // Causal, dilated: rows [from, x.end) of the result from rows of x.
  Signal causal(const Signal& x, int64_t from, int64_t dilation, int64_t pad, Scratch& scratch) const {
    Signal y = makeSignal(scratch, pad, from, x.end, out);
    std::vector<int32_t> taps;
    std::vector<int64_t> offsets;
    for (int64_t k = 0; k < kernel; ++k) {
      taps.push_back(int32_t(k));
      offsets.push_back(-(kernel - 1 - k) * dilation);
    }
    product(taps, offsets, x.row(from), y.steps(), y.row(from), out);
    return y;
  }

  // Transposed with stride `rate` (kernel a multiple of it), for input rows
  // [from, x.end): output rows [from x rate, x.end x rate).
  Signal transposed(const Signal& x, int64_t from, int64_t rate, int64_t pad, Scratch& scratch) const {
    Signal y = makeSignal(scratch, pad, from * rate, x.end * rate, out);
    int64_t taps = kernel / rate;
    for (int64_t phase = 0; phase < rate; ++phase) {
      std::vector<int32_t> tapWeights;
      std::vector<int64_t> offsets;
      for (int64_t a = 0; a < taps; ++a) {
        tapWeights.push_back(int32_t(phase + a * rate));
        offsets.push_back(-a);
      }
      product(tapWeights, offsets, x.row(from), x.end - from, y.row(from * rate + phase), rate * out);
    }
    return y;
  }
};

// One step of the stack: how far back it reads, and how it runs.
class Stage {
 public:
  virtual ~Stage() = default;
  // The first input row needed for output rows from `needed` on.
  virtual int64_t inputStart(int64_t needed) const = 0;
  virtual int64_t outputLength(int64_t inputLength) const { return inputLength; }
  // The output row of an input row (the first real row of the output).
  virtual int64_t outputRow(int64_t inputRow) const { return inputRow; }
  virtual int64_t lookBack() const { return 0; }
  virtual Signal run(const Signal& x, int64_t needed, int64_t pad, Scratch& scratch) const = 0;
  // Fixes how the stage's products run, from the output rows it computes
  // for the trimmed window.
  virtual void plan(int64_t) {}
};

class UpsampleStage : public Stage {
 public:
  UpsampleStage(Conv conv, int64_t rate) : conv_(std::move(conv)), rate_(rate) {}
  int64_t inputStart(int64_t needed) const override {
    return std::max<int64_t>(0, needed / rate_ - (conv_.kernel / rate_ - 1));
  }
  int64_t outputLength(int64_t inputLength) const override { return inputLength * rate_; }
  int64_t outputRow(int64_t inputRow) const override { return inputRow * rate_; }
  int64_t lookBack() const override { return conv_.kernel / rate_ - 1; }
  Signal run(const Signal& x, int64_t needed, int64_t pad, Scratch& scratch) const override {
    return conv_.transposed(x, needed / rate_, rate_, pad, scratch);
  }
  void plan(int64_t outputs) override { conv_.plan(outputs / rate_); }  // each phase runs over the input rows

 private:
  Conv conv_;
  int64_t rate_;
};

class ConvStage : public Stage {
 public:
  explicit ConvStage(Conv conv) : conv_(std::move(conv)) {}
  int64_t inputStart(int64_t needed) const override { return std::max<int64_t>(0, needed - lookBack()); }
  int64_t lookBack() const override { return conv_.kernel - 1; }
  Signal run(const Signal& x, int64_t needed, int64_t pad, Scratch& scratch) const override {
    return conv_.causal(x, needed, 1, pad, scratch);
  }
  void plan(int64_t outputs) override { conv_.plan(outputs); }

 private:
  Conv conv_;
};

class SnakeStage : public Stage {
 public:
  explicit SnakeStage(Snake snake) : snake_(std::move(snake)) {}
  int64_t inputStart(int64_t needed) const override { return needed; }
  Signal run(const Signal& x, int64_t needed, int64_t, Scratch&) const override {
    snake_.apply(x, needed);  // in place: rows before `needed` are not read again
    return x;
  }

 private:
  Snake snake_;
};

class ConvNeXtStage : public Stage {
 public:
  ConvNeXtStage(const LoadContext& context, const std::string& name, int64_t channels, int64_t ffn, int64_t kernel)
      : channels_(channels), ffn_(ffn), kernel_(kernel) {
    depthwise_ = context.floats(name + ".dwconv.weight", {kernel, channels});
    depthwiseBias_ = context.floats(name + ".dwconv.bias", {channels});
    normWeight_ = context.floats(name + ".norm.weight", {channels});
    normBias_ = context.floats(name + ".norm.bias", {channels});
    pw1_ = Conv::load(context, name + ".pw1", ffn, 1, channels);
    pw2_ = Conv::load(context, name + ".pw2", channels, 1, ffn);
    gamma_ = context.floats(name + ".gamma", {channels});
  }
  int64_t inputStart(int64_t needed) const override { return std::max<int64_t>(0, needed - lookBack()); }
  int64_t lookBack() const override { return kernel_ - 1; }
  void plan(int64_t outputs) override {
    pw1_.plan(outputs);
    pw2_.plan(outputs);
  }

  Signal run(const Signal& x, int64_t needed, int64_t pad, Scratch& scratch) const override {
    const int64_t c = channels_;
    Signal mixed = makeSignal(scratch, pad, needed, x.end, c);
    ThreadPool::shared().parallelFor(mixed.steps(), [&](int64_t i) {
      int64_t t = needed + i;
      float* out = mixed.row(t);
      for (int64_t ch = 0; ch < c; ++ch) out[ch] = depthwiseBias_[size_t(ch)];
      for (int64_t k = 0; k < kernel_; ++k) {
        const float* in = x.row(t - (kernel_ - 1 - k));
        const float* w = depthwise_.data() + k * c;
        for (int64_t ch = 0; ch < c; ++ch) out[ch] += w[ch] * in[ch];
      }
      kernels().layerNorm(out, normWeight_.data(), normBias_.data(), c, 1e-6f, out);
    });
    Signal hidden = pw1_.causal(mixed, needed, 1, pad, scratch);
    ThreadPool::shared().parallelFor(hidden.steps(), [&](int64_t i) { kernels().gelu(hidden.row(needed + i), ffn_); });
    Signal y = pw2_.causal(hidden, needed, 1, pad, scratch);
    for (int64_t t = needed; t < x.end; ++t) {
      float* out = y.row(t);
      const float* in = x.row(t);
      for (int64_t ch = 0; ch < c; ++ch) out[ch] = in[ch] + gamma_[size_t(ch)] * out[ch];
    }
    return y;
  }

 private:
  int64_t channels_, ffn_, kernel_;
  std::vector<float> depthwise_, depthwiseBias_, normWeight_, normBias_, gamma_;
  Conv pw1_, pw2_;
};

class ResidualUnitStage : public Stage {
 public:
  ResidualUnitStage(const LoadContext& context, const std::string& name, int64_t channels, int64_t kernel,
                    int64_t dilation)
      : dilation_(dilation) {
    snake1_ = Snake::load(context, name + ".snake1", channels);
    conv1_ = Conv::load(context, name + ".conv1", channels, kernel, channels);
    snake2_ = Snake::load(context, name + ".snake2", channels);
    conv2_ = Conv::load(context, name + ".conv2", channels, 1, channels);
  }
  int64_t inputStart(int64_t needed) const override { return std::max<int64_t>(0, needed - lookBack()); }
  int64_t lookBack() const override { return (conv1_.kernel - 1) * dilation_; }
  void plan(int64_t outputs) override {
    conv1_.plan(outputs);
    conv2_.plan(outputs);
  }

  Signal run(const Signal& x, int64_t needed, int64_t pad, Scratch& scratch) const override {
    // Rows before the input's first real row are the zero padding of conv1's
    // input (SnakeBeta keeps zero at zero).
    int64_t from = std::max(needed - lookBack(), x.start);
    Signal activated = makeSignal(scratch, pad, from, x.end, x.channels);
    snake1_.apply(x, activated, from);
    Signal inner = conv1_.causal(activated, needed, dilation_, pad, scratch);
    snake2_.apply(inner, needed);
    Signal y = conv2_.causal(inner, needed, 1, pad, scratch);
    addRows(y, x, needed);
    return y;
  }

 private:
  int64_t dilation_;
  Snake snake1_, snake2_;
  Conv conv1_, conv2_;
};

class SpeechDecoder : public Architecture {
 public:
  explicit SpeechDecoder(const LoadContext& context)
      : shape_(withLayerScale(TransformerShape::fromConfig(context))),
        transformer_(context, shape_),
        codebooks_(context.integer("codebooks")),
        codebookSize_(context.integer("codebook_size")),
        codebookDim_(context.integer("codebook_dim")),
        firstGroup_(context.integer("first_group")),
        hidden_(context.integer("hidden")),
        context_(context.integer("context")),
        preConvWidth_(context.integer("pre_conv_width", shape_.width)),
        preConvKernel_(context.integer("pre_conv_kernel")),
        preConvHistory_(base::boolMember(context.config(), "pre_conv_history").value_or(false)),
        stackHistory_(base::boolMember(context.config(), "stack_history").value_or(false)) {
    if (codebooks_ <= 0 || codebookSize_ <= 0 || codebookDim_ <= 0 || firstGroup_ <= 0 || firstGroup_ >= codebooks_ ||
        hidden_ <= 0 || context_ <= 0 || preConvWidth_ <= 0)
      throw LoadProblem("config has an empty speech decoder size");
    if (preConvKernel_ <= 0 || preConvKernel_ > 64) throw LoadProblem("config pre_conv_kernel is outside 1 to 64");
    const int64_t width = shape_.width;
    for (int64_t k = 0; k < codebooks_; ++k)
      tables_.push_back(context.matrix("codebooks." + std::to_string(k), {codebookSize_, codebookDim_}));
    projectFirst_ = Conv::load(context, "project_first", preConvWidth_, 1, codebookDim_);
    projectRest_ = Conv::load(context, "project_rest", preConvWidth_, 1, codebookDim_);
    preConv_ = Conv::load(context, "pre_conv", width, preConvKernel_, preConvWidth_);
    norm_ = context.floats("norm.weight", {width});
    outputProjection_ = Conv::load(context, "output_projection", hidden_, 1, width);
    buildStack(context);
    if (auto window = base::stringMember(context.config(), "window")) {
      if (*window == "whole") {
        wholeWindow_ = true;
      } else if (*window != "receptive_field") {
        throw LoadProblem("config window is neither \"receptive_field\" nor \"whole\"");
      }
    }
  }

  std::vector<FeatureDescription> inputs() const override {
    std::vector<FeatureDescription> list = {{"audio_codes", ElementType::int32, {1, codebooks_, 1}}};
    for (auto& feature : transformer_.cacheInputs()) list.push_back(feature);
    list.push_back({"hidden_context", ElementType::float16, {1, hidden_, 1, context_}});
    if (preConvHistory_)
      list.push_back({"pre_conv_context", ElementType::float16, {1, preConvWidth_, 1, preConvKernel_ - 1}});
    if (stackHistory_) list.push_back({"stack_context", ElementType::float32, {1, historySize_}, true});
    return list;
  }

  std::vector<FeatureDescription> outputs() const override {
    std::vector<FeatureDescription> list = {{"audio", ElementType::float16, {1, samplesPerFrame_}}};
    for (auto& feature : transformer_.cacheOutputs()) list.push_back(feature);
    list.push_back({"hidden_context_update", ElementType::float16, {1, hidden_, 1, 1}});
    if (preConvHistory_) list.push_back({"pre_conv_context_update", ElementType::float16, {1, preConvWidth_, 1, 1}});
    if (stackHistory_) list.push_back({"stack_context_update", ElementType::float32, {1, historySize_}});
    return list;
  }

  void predict(const std::vector<const MultiArray*>& in, const std::vector<MultiArray*>& out,
               const PredictionOptions&) const override {
    const int32_t* codes = in[0]->data<int32_t>();
    for (int64_t k = 0; k < codebooks_; ++k)
      if (codes[k] < 0 || codes[k] >= codebookSize_)
        throw RuntimeError("audio_codes value " + std::to_string(codes[k]) + " of codebook " + std::to_string(k) +
                           " is outside 0 to " + std::to_string(codebookSize_ - 1));
    CacheInputs cache{in[4]->data<Float16>(), in[5]->data<Float16>(), in[2]->data<Float16>(),
                      in[3]->data<Float16>(), cachePosition(*in[1])};
    Scratch scratch;
    const int64_t width = shape_.width;

    // 1-2. Codes to the transformer's input.
    float* x = scratch.floats(width);
    preConvolve(codes, preConvHistory_ ? in[7]->data<Float16>() : nullptr,
                preConvHistory_ ? out[4]->data<Float16>() : nullptr, x, scratch);

    // 3. The transformer and this frame's hidden frame.
    transformer_.step(x, cache, out[1]->data<Float16>(), out[2]->data<Float16>(), scratch);
    kernels().rmsNorm(x, norm_.data(), width, float(shape_.eps), x);
    float* frame = scratch.floats(hidden_);
    convProduct(outputProjection_.weights, width, {0}, {0}, x, width, 1, frame, hidden_,
                outputProjection_.bias.data());
    Float16* update = out[3]->data<Float16>();
    floatToHalf(frame, update, size_t(hidden_));

    // 4. The window, or this frame and the stack's history, through the
    // upsampling stack.
    size_t historyIndex = preConvHistory_ ? 8 : 7, updateIndex = preConvHistory_ ? 5 : 4;
    StackHistory history;
    if (stackHistory_) {
      history.rows = in[historyIndex] ? in[historyIndex]->data<float>() : nullptr;
      history.update = out[updateIndex]->data<float>();
    }
    synthesize(in[6]->data<Float16>(), update, cache.position, history, out[0]->data<Float16>(), scratch);
  }

 private:
  static TransformerShape withLayerScale(TransformerShape shape) {
    shape.layerScale = true;
    return shape;
  }

  // The codes' projected embedding z through the pre-convolution into `x`,
  // over the kernel - 1 earlier inputs in `history` (oldest first; zeros when
  // null). Writes z to `zOut` when given: the next frame's history.
  void preConvolve(const int32_t* codes, const Float16* history, Float16* zOut, float* x, Scratch& scratch) const {
    const int64_t cd = preConvWidth_, taps = preConvKernel_;
    float* first = scratch.zeros(codebookDim_);
    float* rest = scratch.zeros(codebookDim_);
    float* row = scratch.floats(codebookDim_);
    for (int64_t k = 0; k < codebooks_; ++k) {
      gatherRow(tables_[size_t(k)], codes[k], row);
      addInPlace(k < firstGroup_ ? first : rest, row, codebookDim_);
    }
    // Rows 0 ... taps - 2 the earlier inputs, row taps - 1 this frame's z.
    float* inputs = scratch.zeros(taps * cd);
    float* z = inputs + (taps - 1) * cd;
    float* restProjected = scratch.floats(cd);
    convProduct(projectFirst_.weights, codebookDim_, {0}, {0}, first, codebookDim_, 1, z, cd,
                projectFirst_.bias.data());
    convProduct(projectRest_.weights, codebookDim_, {0}, {0}, rest, codebookDim_, 1, restProjected, cd,
                projectRest_.bias.data());
    addInPlace(z, restProjected, cd);
    if (zOut) {
      // The history is kept as half floats: use this frame's z as the next
      // frames will see it.
      floatToHalf(z, zOut, size_t(cd));
      halfToFloat(zOut, z, size_t(cd));
    }
    if (history)
      for (int64_t t = 0; t + 1 < taps; ++t)
        for (int64_t d = 0; d < cd; ++d) inputs[t * cd + d] = toFloat(history[d * (taps - 1) + t]);
    std::vector<int32_t> tapWeights;
    std::vector<int64_t> offsets;
    for (int64_t k = 0; k < taps; ++k) {
      tapWeights.push_back(int32_t(k));
      offsets.push_back(k - (taps - 1));
    }
    convProduct(preConv_.weights, cd, tapWeights, offsets, z, cd, 1, x, shape_.width, preConv_.bias.data());
  }

  // The stack's history in and out (both null without "stack_history"):
  // per stage that reads earlier rows, its last input rows, oldest first.
  struct StackHistory {
    const float* rows = nullptr;  // null: the window path
    float* update = nullptr;
  };

  // The newest frame's samples to `audio`: from the stack's history when
  // given, else from the window (hidden_context's newest context - 1 frames,
  // then `newest`) from the first row the newest frame's samples depend on
  // and not before the first real frame.
  void synthesize(const Float16* history, const Float16* newest, int64_t position, const StackHistory& stack,
                  Float16* audio, Scratch& scratch) const {
    std::vector<int64_t> needed(stages_.size() + 1, 0);
    Signal signal;
    if (stack.rows) {
      signal = makeSignal(scratch, pad_, 0, 1, hidden_);
      halfToFloat(newest, signal.row(0), size_t(hidden_));
    } else {
      needed = neededRows(wholeWindow_, std::max<int64_t>(0, context_ - 1 - position));
      signal = makeSignal(scratch, pad_, needed[0], context_, hidden_);
      for (int64_t t = needed[0]; t < context_; ++t) {
        float* target = signal.row(t);
        if (t == context_ - 1) {
          halfToFloat(newest, target, size_t(hidden_));
        } else {
          for (int64_t d = 0; d < hidden_; ++d) target[d] = toFloat(history[d * context_ + t + 1]);
        }
      }
    }
    for (size_t i = 0; i < stages_.size(); ++i) {
      signal = withHistory(signal, i, stack);
      signal = stages_[i]->run(signal, needed[i + 1], pad_, scratch);
    }

    float* samples = scratch.floats(samplesPerFrame_);
    const float* last = signal.row(signal.end - samplesPerFrame_);
    for (int64_t i = 0; i < samplesPerFrame_; ++i) samples[i] = std::clamp(last[i], -1.0f, 1.0f);
    floatToHalf(samples, audio, size_t(samplesPerFrame_));
  }

  // Stage i's input: its earlier rows from the history put in front of the
  // frame's rows (they stand in the signal's padding, which holds them), and
  // the input's last rows kept as the next frame's history.
  Signal withHistory(Signal input, size_t i, const StackHistory& stack) const {
    const int64_t rows = historyRows_[i], size = rows * input.channels;
    if (rows == 0 || !stack.update) return input;
    if (stack.rows) {
      std::copy(stack.rows + historyOffset_[i], stack.rows + historyOffset_[i] + size, input.row(input.start - rows));
      input.start -= rows;
      input.pad -= rows;
    }
    const float* tail = input.row(input.end - rows);
    std::copy(tail, tail + size, stack.update + historyOffset_[i]);
    return input;
  }

  void buildStack(const LoadContext& context) {
    std::vector<int64_t> upsampleRatios = context.integers("upsample_ratios");
    int64_t convnextFfn = context.integer("convnext_ffn");
    int64_t convnextKernel = context.integer("convnext_kernel");
    int64_t channels = context.integer("decoder_channels");
    std::vector<int64_t> rates = context.integers("decoder_rates");
    std::vector<int64_t> dilations = context.integers("dilations");
    int64_t kernel = context.integer("decoder_kernel");
    if (convnextFfn <= 0 || convnextKernel <= 0 || convnextKernel > 64 || channels <= 0 || kernel <= 0 ||
        kernel > 64 || rates.empty() || context_ > 4096 || upsampleRatios.size() + rates.size() > 12)
      throw LoadProblem("config has an empty upsampling stack");
    for (int64_t dilation : dilations)
      if (dilation <= 0 || dilation > 1024) throw LoadProblem("config dilations holds a value outside 1 to 1024");
    samplesPerFrame_ = 1;
    std::vector<int64_t> inputChannels;  // of each stage
    auto add = [&](std::unique_ptr<Stage> stage, int64_t in) {
      stages_.push_back(std::move(stage));
      inputChannels.push_back(in);
    };
    for (size_t u = 0; u < upsampleRatios.size(); ++u) {
      int64_t r = upsampleRatios[u];
      if (r <= 0 || r > 64) throw LoadProblem("config upsample_ratios holds a ratio outside 1 to 64");
      std::string name = "upsample." + std::to_string(u);
      add(std::make_unique<UpsampleStage>(Conv::load(context, name + ".conv", hidden_, r, hidden_), r), hidden_);
      add(std::make_unique<ConvNeXtStage>(context, name + ".convnext", hidden_, convnextFfn, convnextKernel), hidden_);
      samplesPerFrame_ *= r;
    }
    add(std::make_unique<ConvStage>(Conv::load(context, "decoder.input_conv", channels, kernel, hidden_)), hidden_);
    for (size_t b = 0; b < rates.size(); ++b) {
      int64_t r = rates[b];
      if (r <= 0 || r > 64 || channels % 2) throw LoadProblem("config decoder_rates or decoder_channels do not fit");
      std::string name = "decoder.blocks." + std::to_string(b);
      add(std::make_unique<SnakeStage>(Snake::load(context, name + ".snake", channels)), channels);
      add(std::make_unique<UpsampleStage>(Conv::load(context, name + ".upsample", channels / 2, 2 * r, channels), r),
          channels);
      channels /= 2;
      for (size_t j = 0; j < dilations.size(); ++j)
        add(std::make_unique<ResidualUnitStage>(context, name + ".units." + std::to_string(j), channels, kernel,
                                                dilations[j]),
            channels);
      samplesPerFrame_ *= r;
    }
    add(std::make_unique<SnakeStage>(Snake::load(context, "decoder.final_snake", channels)), channels);
    add(std::make_unique<ConvStage>(Conv::load(context, "decoder.output_conv", 1, kernel, channels)), channels);
    finalLength_ = context_;
    pad_ = 1;
    std::vector<int64_t> lengths = {context_};
    for (size_t i = 0; i < stages_.size(); ++i) {
      historyOffset_.push_back(historySize_);
      historyRows_.push_back(stages_[i]->lookBack());
      historySize_ += stages_[i]->lookBack() * inputChannels[i];
      finalLength_ = stages_[i]->outputLength(finalLength_);
      lengths.push_back(finalLength_);
      pad_ = std::max(pad_, stages_[i]->lookBack());
    }
    // The products run the same way over the whole window, so that both
    // give the same bits.
    std::vector<int64_t> needed = neededRows(false, 0);
    for (size_t i = 0; i < stages_.size(); ++i) stages_[i]->plan(lengths[i + 1] - needed[i + 1]);
  }

  // The first row of each stage's input (and, last, of the output) to
  // compute: those the newest frame's samples depend on (all for the whole
  // window), but none before the row that `firstFrame`, the window's first
  // real frame, becomes at that stage.
  std::vector<int64_t> neededRows(bool whole, int64_t firstFrame) const {
    std::vector<int64_t> needed(stages_.size() + 1);
    needed.back() = whole ? 0 : finalLength_ - samplesPerFrame_;
    for (size_t i = stages_.size(); i-- > 0;) needed[i] = whole ? 0 : stages_[i]->inputStart(needed[i + 1]);
    int64_t first = firstFrame;
    for (size_t i = 0; i < needed.size(); ++i) {
      needed[i] = std::max(needed[i], first);
      if (i < stages_.size()) first = stages_[i]->outputRow(first);
    }
    return needed;
  }

  TransformerShape shape_;
  Transformer transformer_;
  int64_t codebooks_, codebookSize_, codebookDim_, firstGroup_, hidden_, context_;
  std::vector<Matrix> tables_;
  int64_t preConvWidth_, preConvKernel_;
  bool preConvHistory_;
  Conv projectFirst_, projectRest_, preConv_, outputProjection_;
  std::vector<float> norm_;
  std::vector<std::unique_ptr<Stage>> stages_;
  int64_t samplesPerFrame_ = 0;
  int64_t finalLength_ = 0;
  int64_t pad_ = 1;
  bool wholeWindow_ = false;
  // The stack's history: per stage, where its rows start and how many.
  bool stackHistory_ = false;
  std::vector<int64_t> historyOffset_, historyRows_;
  int64_t historySize_ = 0;
};

}  // namespace

int64_t speechStackHistorySize(const SpeechStackSizes& sizes) {
  // Transposed convolutions with kernel 2r and stride r read one row back,
  // those of the upsampling ConvNeXt blocks (kernel r) none.
  int64_t size = int64_t(sizes.upsampleRatios.size()) * (sizes.convnextKernel - 1) * sizes.hidden;
  size += (sizes.kernel - 1) * sizes.hidden;
  int64_t channels = sizes.channels;
  for (size_t b = 0; b < sizes.rates.size(); ++b) {
    size += channels;
    channels /= 2;
    for (int64_t d : sizes.dilations) size += (sizes.kernel - 1) * d * channels;
  }
  return size + (sizes.kernel - 1) * channels;
}

std::unique_ptr<Architecture> makeSpeechDecoder(const LoadContext& context) {
  return std::make_unique<SpeechDecoder>(context);
}

}  // namespace speech::runtime
