/*
 * Gives each step a matcher at the step's own index, null when it has no regex, since runStep
 * looks matchers up by step index.
 */
#include "speech/tokenizer/PreTokenizer.h"

namespace ferrule::tokenization {

const char* const kByteLevelPattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

PreTokenizer::Scratch::Scratch(const PreTokenizer& preTokenizer) {
  matchers.reserve(preTokenizer.steps_.size());
  for (const PreTokenizerStep& step : preTokenizer.steps_)
    matchers.push_back(step.regex ? std::make_unique<Regex::Matcher>(*step.regex) : nullptr);
}

}  // namespace ferrule::tokenization
