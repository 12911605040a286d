/*
 * Translates the generation settings to and from JSON, and the chunking strategy to and from its
 * text. Writing passes floats through a decimal step so they read naturally, and leaves out absent
 * optionals. Reading starts from the defaults and replaces only what the object validly supplies,
 * so it does not reject an object for a bad member.
 */
#include "speech/components/GenerationOptions.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace speech {

std::optional<TextChunkingStrategy> textChunkingStrategy(std::string_view rawValue) {
  if (rawValue == "none") return TextChunkingStrategy::none;
  if (rawValue == "sentence") return TextChunkingStrategy::sentence;
  return std::nullopt;
}

std::string_view rawValue(TextChunkingStrategy strategy) {
  return strategy == TextChunkingStrategy::none ? "none" : "sentence";
}

namespace {

// The shortest decimal that reads back as `value`, so 0.9f is written 0.9
// rather than its exact double 0.8999999761581421.
double decimalOf(float value) {
  char text[32];
  // The limit is one short of the buffer to keep room for the terminator that strtod needs.
  auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

std::optional<int> intMember(const base::Json& object, std::string_view key) {
  auto value = base::integerMember(object, key);
  // Checked before narrowing: 3000000000 counts as absent instead of wrapping to a negative int.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

base::Json GenerationOptions::toJson() const {
  base::Json object = base::Json::object();
  object["temperature"] = decimalOf(temperature);
  object["topK"] = topK;
  object["repetitionPenalty"] = decimalOf(repetitionPenalty);
  object["maxNewTokens"] = maxNewTokens;
  object["concurrentWorkerCount"] = concurrentWorkerCount;
  if (chunkingStrategy) object["chunkingStrategy"] = std::string(rawValue(*chunkingStrategy));
  if (targetChunkSize) object["targetChunkSize"] = *targetChunkSize;
  if (minChunkSize) object["minChunkSize"] = *minChunkSize;
  if (instruction) object["instruction"] = *instruction;
  object["forceLegacyEmbedPath"] = forceLegacyEmbedPath;
  return object;
}

GenerationOptions GenerationOptions::fromJson(const base::Json& object) {
  GenerationOptions options;
  // The cast undoes decimalOf(): 0.9f is written as 0.9 and comes back as 0.9f, so the options
  // still compare equal.
  if (auto v = base::numberMember(object, "temperature")) options.temperature = static_cast<float>(*v);
  if (auto v = intMember(object, "topK")) options.topK = *v;
  if (auto v = base::numberMember(object, "repetitionPenalty")) options.repetitionPenalty = static_cast<float>(*v);
  if (auto v = intMember(object, "maxNewTokens")) options.maxNewTokens = *v;
  if (auto v = intMember(object, "concurrentWorkerCount")) options.concurrentWorkerCount = *v;
  if (auto v = base::stringMember(object, "chunkingStrategy")) options.chunkingStrategy = textChunkingStrategy(*v);
  // Assigned without a test because absent is already the default for these members, whereas the
  // plain fields must not be overwritten by a missing value.
  options.targetChunkSize = intMember(object, "targetChunkSize");
  options.minChunkSize = intMember(object, "minChunkSize");
  options.instruction = base::stringMember(object, "instruction");
  if (auto v = base::boolMember(object, "forceLegacyEmbedPath")) options.forceLegacyEmbedPath = *v;
  return options;
}

}  // namespace speech
