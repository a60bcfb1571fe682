// Lossy UTF-8 decoding and encoding for texts that come from other programs
// and from the system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorlin::detail {

// The Unicode scalars of `text`, one U+FFFD for each maximal ill-formed
// subpart.
std::vector<char32_t> decodeUtf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar.
void appendUtf8(std::string &out, char32_t c);

// White space and line breaks as trimmed from both ends of a text.
bool isTrimmedSpace(char32_t c);

// `bytes` as well-formed UTF-8: ill-formed parts replaced as decodeUtf8 does.
std::string lossyUtf8(std::string_view bytes);

// lossyUtf8(bytes) without the white space and line breaks at either end.
std::string trimmedLossyUtf8(std::string_view bytes);

}  // namespace quorlin::detail
