// The tokenizer's own Unicode class: the word characters of an added token's
// single_word rule, by their general category in utf8proc. Decoding and
// encoding UTF-8 and white space are base/Text.h's.
#pragma once

namespace ferrule::tokenization {

// A word character: letter, mark, decimal digit or connector punctuation.
bool isWordCharacter(char32_t c);

}  // namespace ferrule::tokenization
