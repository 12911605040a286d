/*
 * Drives merging, JSON conversion and the name list of the timings from one table, so the three
 * agree on names and order. Each row ties a JSON name to a pointer to the struct's member and says
 * whether merge adds it up. The functions loop over that table and hold no per-field code of their
 * own.
 */
#include "speech/components/SpeechTimings.h"

#include <utility>

namespace speech {
namespace {

struct Field {
  const char* name;
  // A pointer to member names the field without an object; `this->*field.member` or
  // `timings.*field.member` then picks it out of a particular instance.
  double SpeechTimings::*member;
  bool merged;  // false: keeps the receiver's value in merge
};

// A field added to the struct needs a row here as well. Without one it would still count in
// operator==, yet be skipped by merge, toJson, fromJson and fieldNames. The row order is the order
// fieldNames returns.
constexpr Field kFields[] = {
    {"modelLoading", &SpeechTimings::modelLoading, false},
    {"tokenizerLoadTime", &SpeechTimings::tokenizerLoadTime, false},
    {"tokenize", &SpeechTimings::tokenize, true},
    {"prefill", &SpeechTimings::prefill, true},
    {"timeToFirstBuffer", &SpeechTimings::timeToFirstBuffer, false},
    {"fullPipeline", &SpeechTimings::fullPipeline, false},
    {"decodingLoop", &SpeechTimings::decodingLoop, true},
    {"decodingPredictions", &SpeechTimings::decodingPredictions, true},
    {"multiCodeDecoder", &SpeechTimings::multiCodeDecoder, true},
    {"multiCodeDecoderPredictions", &SpeechTimings::multiCodeDecoderPredictions, true},
    {"multiCodeDecoderSampling", &SpeechTimings::multiCodeDecoderSampling, true},
    {"multiCodeDecoderEmbedding", &SpeechTimings::multiCodeDecoderEmbedding, true},
    {"decodingKvCaching", &SpeechTimings::decodingKvCaching, true},
    {"totalMultiCodeDecoderPredictions", &SpeechTimings::totalMultiCodeDecoderPredictions, true},
    {"speechDecoder", &SpeechTimings::speechDecoder, true},
    {"speechDecoderPredictions", &SpeechTimings::speechDecoderPredictions, true},
    {"kvCacheUpdate", &SpeechTimings::kvCacheUpdate, true},
    {"codeEmbed", &SpeechTimings::codeEmbed, true},
    {"codecHidden", &SpeechTimings::codecHidden, true},
    {"textProjection", &SpeechTimings::textProjection, true},
    {"decodingSampling", &SpeechTimings::decodingSampling, true},
    {"prefillTokens", &SpeechTimings::prefillTokens, true},
    {"totalDecodingLoops", &SpeechTimings::totalDecodingLoops, true},
    {"inputAudioSeconds", &SpeechTimings::inputAudioSeconds, false},
};

}  // namespace

void SpeechTimings::merge(const SpeechTimings& other) {
  for (const Field& field : kFields) {
    // Merging decodingLoop 3.0 into 2.0 gives 5.0, while a fullPipeline of 4.0 stays 4.0 whatever
    // `other` holds.
    if (field.merged) this->*field.member += other.*field.member;
  }
}

base::Json SpeechTimings::toJson() const {
  base::Json object = base::Json::object();
  for (const Field& field : kFields) object[field.name] = this->*field.member;
  return object;
}

SpeechTimings SpeechTimings::fromJson(const base::Json& object) {
  SpeechTimings timings;
  for (const Field& field : kFields) {
    // When numberMember yields no value, the field keeps the 0 from its default initializer, so
    // partial objects decode without an error.
    if (auto value = base::numberMember(object, field.name)) timings.*field.member = *value;
  }
  return timings;
}

const std::vector<std::string>& SpeechTimings::fieldNames() {
  // Built on the first call, with initialization that is thread-safe by the language rules. The
  // returned reference stays valid for later calls.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const Field& field : kFields) list.emplace_back(field.name);
    return list;
  }();
  return names;
}

}  // namespace speech
