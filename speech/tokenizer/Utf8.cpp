/*
 * Classifies a code point by plain range tests for ASCII and by utf8proc's general category for
 * the rest.
 */
#include "speech/tokenizer/Utf8.h"

#include <utf8proc.h>

namespace ferrule::tokenization {

bool isWordCharacter(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    // Other number categories end here: "²" (No) and "Ⅷ" (Nl) are not word characters.
    default:
      return false;
  }
}

}  // namespace ferrule::tokenization
