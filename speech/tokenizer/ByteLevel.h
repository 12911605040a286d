// The byte-level alphabet: every byte value is written as one printable
// character so that a vocabulary of byte sequences can be stored as text.
// Printable Latin-1 bytes stand for themselves; the others (controls, space,
// DEL, NBSP, soft hyphen) take the code points from U+0100 up, in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrule::tokenization {

// The character that stands for `byte`.
uint32_t byteLevelCharacter(unsigned char byte);

// The byte a character stands for; absent for characters outside the alphabet.
std::optional<unsigned char> byteOfByteLevelCharacter(uint32_t c);

// Turns a token written in the alphabet back into its bytes. Absent when the
// token holds a character outside the alphabet (`token` must be valid UTF-8).
std::optional<std::string> byteLevelToBytes(std::string_view token);

// Appends the bytes of `token` to `out`; false (with `out` partly written)
// when the token holds a character outside the alphabet.
bool appendByteLevelAsBytes(std::string_view token, std::string& out);

// Writes bytes in the alphabet.
std::string bytesToByteLevel(std::string_view bytes);

}  // namespace ferrule::tokenization
