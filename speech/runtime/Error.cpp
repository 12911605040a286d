/*
 * Turns errors into text that can be embedded in other messages. The free printedForm looks for an
 * Error behind the std::exception and hands over to its member, which adds quotedMessage's escaped
 * text when there is a message.
 */
#include "speech/runtime/Error.h"

#include <cstdio>

namespace speech {

std::string quotedMessage(const std::string& message) {
  std::string text = "\"";
  for (char c : message) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      case '\0': text += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          text += escaped;
        } else {
          text += c;
        }
    }
  }
  text += '"';
  return text;
}

std::string Error::printedForm() const {
  if (caseName_.empty()) return what();
  if (!message_) return caseName_;
  return caseName_ + "(" + quotedMessage(*message_) + ")";
}

std::string printedForm(const std::exception& error) {
  if (auto* own = dynamic_cast<const Error*>(&error)) return own->printedForm();
  return error.what();
}

}  // namespace speech
