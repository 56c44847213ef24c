// Small helpers shared by every component and both front ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/arctype.h"

namespace kv {

using TDateTime = double;

// DOS packed date-time (date in the high word) to a day number. 0 and
// invalid values read as 1 January 1980 00:01:00.
TDateTime DosDateToDateTime(std::uint32_t dosDate);
// Day number to broken-down local fields, and back to a DOS date-time.
struct DateFields { int year, month, day, hour, minute, second; };
DateFields DecodeDateTime(TDateTime t);
TDateTime EncodeDateTime(const DateFields& f);
std::uint32_t DateTimeToDosDate(TDateTime t);
// Unix time (seconds, UTC) <-> DOS date-time in local time.
std::uint32_t UnixToDosDate(std::int64_t unixTime);
std::int64_t DosDateToUnix(std::uint32_t dosDate);
// "YYYY-MM-DD HH:MM:SS"
std::string FormatDateTime(TDateTime t);

// 0 when unpacked is 0 or packed >= unpacked; otherwise
// round(100 * (unpacked - packed) / unpacked).
int RatioOf(std::uint64_t unpacked, std::uint64_t packed);

// DOS style (5 characters) or, with unixStyle, the 10-character rwx form.
// An invalid archive type gives an empty string.
std::string AttrString(std::uint32_t attr, char filler, TArcType type = atZip, bool unixStyle = false);

// "none", "unknown", "Zip_V2", "Aes1_128", ... "unsupported".
std::string_view EncryptionTypeName(int index);
int EncryptionTypeOf(bool encrypted, std::uint16_t lastExtraId, std::uint16_t aesVendorVersion,
                     std::uint8_t aesStrength);

// Type name of a file name's extension: the upper-case extension without
// its dot followed by " File" when no better name is known ("File" alone
// for names without an extension).
std::string FileTypeName(std::string_view fileName);

}  // namespace kv
