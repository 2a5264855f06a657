#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor::base {

// Removes leading and trailing Unicode white space (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// ASCII lower/upper case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Splits at every occurrence of `sep` (non-empty); "" gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Double-quoted with Go-style escapes: \" \\ \a \b \f \n \r \t \v, \xNN for invalid UTF-8 bytes,
// \uNNNN / \UNNNNNNNN for non-printable code points; printable UTF-8 is kept as is.
std::string Quote(std::string_view s);
// s in single quotes for a POSIX shell, so that it reads back as exactly its bytes.
std::string ShellQuote(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD (one per invalid byte).
std::string ToValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);
// Decodes one UTF-8 code point at s[i]; returns {rune, size}, rune -1 for an invalid byte (size 1).
std::pair<int, int> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, int rune);

}  // namespace vantor::base
