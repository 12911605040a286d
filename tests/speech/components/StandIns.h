// Components for tests that load, unload or hold them but never generate with
// them: each capability's generation operations fail the test if reached.
#pragma once

#include <stdexcept>

#include "speech/components/Capabilities.h"

namespace components_test {

// Being [[noreturn]], it lets the overrides below omit a return statement although they have a
// result type.
[[noreturn]] inline void unreached() { throw std::logic_error("a stand-in component was asked to generate"); }

template <class Capability>
struct NotGenerating;

template <>
struct NotGenerating<speech::TextProjecting> : speech::TextProjecting {
  speech::Embedding project(int32_t) const override { unreached(); }
};
template <>
struct NotGenerating<speech::CodeEmbedding> : speech::CodeEmbedding {
  speech::Embedding embed(int32_t) const override { unreached(); }
};
template <>
struct NotGenerating<speech::MultiCodeEmbedding> : speech::MultiCodeEmbedding {
  speech::Embedding embed(int32_t) const override { unreached(); }
};
template <>
struct NotGenerating<speech::CodeDecoding> : speech::CodeDecoding {
  // The size and state queries throw as well, so code that merely holds this decoder must not size
  // a cache from it.
  bool isStateful() const override { unreached(); }
  int64_t kvCacheEmbedDim() const override { unreached(); }
  int64_t kvCacheMaxSequenceLength() const override { unreached(); }
  int64_t embedSize() const override { unreached(); }
  std::shared_ptr<speech::runtime::State> makeState() const override { unreached(); }
  speech::CodeDecoderOutput decode(const speech::EmbedInput&, const speech::KVCache&,
                                   speech::runtime::State*) const override {
    unreached();
  }
};
template <>
struct NotGenerating<speech::MultiCodeDecoding> : speech::MultiCodeDecoding {
  speech::MultiCodeGenerationResult generateMultiCodes(const speech::Embedding&, const speech::Embedding&,
                                                       const speech::MultiCodeEmbedding&, speech::TokenSampling&,
                                                       const speech::GenerationOptions&) const override {
    unreached();
  }
};
template <>
struct NotGenerating<speech::SpeechDecoding> : speech::SpeechDecoding {
  int sampleRate() const override { return 24000; }
  int64_t hiddenContextLen() const override { unreached(); }
  int64_t kvCacheEmbedDim() const override { unreached(); }
  int64_t kvCacheMaxSequenceLength() const override { unreached(); }
  int64_t hiddenDim() const override { unreached(); }
  // Throws during the call itself, despite the name: no result object is returned that could carry
  // the error later.
  speech::SpeechDecoderTimedResult decodeFrameAsync(std::span<const int32_t>,
                                                    speech::SpeechDecoderCache&) const override {
    unreached();
  }
};

}  // namespace components_test
