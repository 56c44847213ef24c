// DOS (OEM) code pages of entry names (ZIP, and every DOS-born format): 437 everywhere, 852 for archives
// made on Hungarian systems. Names without the UTF-8 flag are stored in one of
// these; the reader turns them into UTF-8 and the writer back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

enum class OemCodePage { Cp437, Cp852 };

std::string OemToUtf8(std::string_view oem, OemCodePage cp);
// Characters the page cannot hold (and broken UTF-8 bytes) become replacement.
std::string Utf8ToOem(std::string_view utf8, OemCodePage cp, char replacement = '_');

// 852 when the locale name starts with "hu", else 437.
OemCodePage OemCodePageForLocale(std::string_view locale);
// The page for this process: from LC_ALL, LC_CTYPE or LANG, the first set.
OemCodePage DefaultOemCodePage();

// UTF-8 validity (no overlongs, no surrogates); names flagged UTF-8 that fail
// this are better shown as OEM text than as broken characters.
bool IsValidUtf8(std::string_view s);
// Decodes one code point at s[i] and advances i; false (i unchanged) when
// the bytes there are not valid UTF-8.
bool DecodeUtf8(std::string_view s, std::size_t& i, char32_t& c);

}  // namespace kv
