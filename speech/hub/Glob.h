// Glob patterns over repository-relative paths ("a/b/c.json").
//
//   *       any run of characters within one path part (never "/")
//   **      any run of characters across parts; "**/" also matches no folder
//   ?       one character other than "/"
//   [abc]   one character of the set; "[!abc]" or "[^abc]" one not in it;
//           ranges as in "[a-z]"
//   \x      the character x itself
// Everything else matches itself. A pattern that matches a folder takes
// everything inside it, so "models/*" selects "models/A.mlmodelc/model.json".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrule {

// True when `pattern` matches the whole of `path`.
bool globMatch(std::string_view pattern, std::string_view path);

// True when `pattern` matches `path` or one of its leading folders.
bool globSelects(std::string_view pattern, std::string_view path);

// True when any of `patterns` selects `path`.
bool globSelectsAny(const std::vector<std::string>& patterns, std::string_view path);

}  // namespace ferrule
