/*
 * Carries the speech decoder's history from one frame to the next. The constructor sizes the
 * windows, and updateWithHiddenContext applies one frame's model outputs in two phases: it looks
 * up and checks the outputs, then changes state. The key/value part goes to the KVCache base, the
 * two windows shift through pushFrame, and the stack history is swapped as a whole array. The
 * optional members decide which outputs are looked up at all.
 */
#include "speech/components/SpeechDecoderCache.h"

#include <cstring>

#include "speech/components/Qwen3ModelComponent.h"
#include "speech/runtime/RuntimeError.h"

namespace speech {

using runtime::Float16;

namespace {

// The window's rows move one position towards the front; `frame` (channel d
// at d x its stride along dimension 1) takes the last position.
void pushFrame(runtime::MultiArray& window, const runtime::MultiArray& frame) {
  // Row d is taken to start at d * length, without reading the window's own strides, so the window
  // must be contiguous with shape [1, channels, 1, length].
  const int64_t channels = window.shape()[1], length = window.shape()[3];
  if (length <= 0) return;
  int64_t stride = frame.strides()[1];
  Float16* rows = window.data<Float16>();
  for (int64_t d = 0; d < channels; ++d) {
    Float16* row = rows + d * length;
    // Source and destination overlap, which rules out memcpy. With length 4, three values move
    // down and index 3 is then overwritten; with length 1 nothing moves and the single value is
    // replaced.
    std::memmove(row, row + 1, size_t(length - 1) * sizeof(Float16));
    // Half floats are copied unchanged; other element types are read through value() and rounded
    // to half precision.
    row[length - 1] = frame.elementType() == runtime::ElementType::float16
                          ? frame.data<Float16>()[d * stride]
                          : runtime::toHalf(float(frame.value(d * stride)));
  }
}

void requireChannels(const runtime::MultiArray* frame, int64_t channels, const char* what) {
  // A null frame passes, since the output is optional. Extra channels pass too, because pushFrame
  // reads just the first `channels` of them.
  if (frame && (frame->shape().size() < 2 || frame->shape()[1] < channels))
    throw runtime::RuntimeError(std::string("A ") + what + " of shape " + runtime::shapeText(frame->shape()) +
                                " does not fill " + std::to_string(channels) + " channels");
}

}  // namespace

SpeechDecoderCache::SpeechDecoderCache(int64_t cacheDim, int64_t maxSeqLength, int64_t hiddenDim,
                                       int64_t hiddenContextLen, int64_t preConvWidth, int64_t preConvContextLen,
                                       int64_t stackHistorySize)
    : KVCache(cacheDim, maxSeqLength, false),
      hiddenContext({1, hiddenDim, 1, hiddenContextLen}, runtime::ElementType::float16),
      hiddenDim(hiddenDim),
      hiddenContextLen(hiddenContextLen) {
  // Both sizes must be positive. Otherwise the optional stays empty and the update ignores any
  // matching output.
  if (preConvWidth > 0 && preConvContextLen > 0)
    preConvContext.emplace(runtime::Shape{1, preConvWidth, 1, preConvContextLen}, runtime::ElementType::float16);
  if (stackHistorySize > 0)
    stackContext.emplace(runtime::Shape{1, stackHistorySize}, runtime::ElementType::float32);
}

void SpeechDecoderCache::updateWithHiddenContext(const runtime::FeatureMap& outputs) {
  const runtime::MultiArray* keys = findOutput(outputs, "key_cache_updates");
  const runtime::MultiArray* values = findOutput(outputs, "value_cache_updates");
  if (!keys || !values) return;
  const runtime::MultiArray* frame = findOutput(outputs, "hidden_context_update");
  const runtime::MultiArray* preConvFrame = preConvContext ? findOutput(outputs, "pre_conv_context_update") : nullptr;
  // The shape checks run before update(), so an output rejected here leaves the key/value cache
  // and the windows as they were.
  requireChannels(frame, hiddenDim, "hidden frame");
  if (preConvFrame) requireChannels(preConvFrame, preConvContext->shape()[1], "pre-convolution input");
  const runtime::MultiArray* stack = stackContext ? findOutput(outputs, "stack_context_update") : nullptr;
  // Unlike the frames, this array replaces the old one outright, so its type and shape must match
  // exactly.
  if (stack && (stack->elementType() != runtime::ElementType::float32 || stack->shape() != stackContext->shape()))
    throw runtime::RuntimeError("A stack history of " + std::string(runtime::elementTypeName(stack->elementType())) +
                                " " + runtime::shapeText(stack->shape()) + " is not the cache's " +
                                runtime::shapeText(stackContext->shape()));
  update(keys, values);
  if (frame) pushFrame(hiddenContext, *frame);
  if (preConvFrame) pushFrame(*preConvContext, *preConvFrame);
  // A new array per frame: copies of the cache that share the old one keep it.
  if (stack) stackContext = stack->isContiguous() ? *stack : stack->copy();
}

}  // namespace speech
