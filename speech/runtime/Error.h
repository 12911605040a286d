// The one error type of speech. The runtime, the tokenizer, the hub client,
// the components, generation, the engine and the server all raise it, each
// through a subclass named after what failed (RuntimeError, TokenizerError,
// HubError, TTSError, ...).
//
// Its description (what()) is shown verbatim to users: the speech server
// copies it into answers and logs. Errors of the engine and its support
// package are cases of a small family with a case name and a message; when
// such an error is embedded into another message it prints as the case name
// alone, or the case name followed by its message in parentheses and double
// quotes, as in
//   generationFailed("Failed to download models from ...")
// Errors without a case name print as their description.
//
// `repairable` says the failure lies in files a fresh download of the model
// repository replaces: a model folder that is missing or unreadable, a weight
// file that is truncated or damaged, a model description that cannot be
// parsed. The speech server repairs its copy for those and only those.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace speech {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& description, bool repairable = false)
      : std::runtime_error(description), repairable_(repairable) {}
  Error(std::string caseName, std::optional<std::string> message, const std::string& description)
      : std::runtime_error(description), caseName_(std::move(caseName)), message_(std::move(message)) {}

  const std::string& caseName() const { return caseName_; }
  const std::optional<std::string>& message() const { return message_; }
  std::string description() const { return what(); }
  std::string printedForm() const;
  bool repairable() const { return repairable_; }

 private:
  std::string caseName_;
  std::optional<std::string> message_;
  bool repairable_ = false;
};

// The message inside double quotes, with quotes, backslashes and control
// characters escaped.
std::string quotedMessage(const std::string& message);

// The printed form of any error: speech::Error as described above, anything
// else as its what().
std::string printedForm(const std::exception& error);

}  // namespace speech
