// Archive type enumeration and the capability sets the window uses to enable
// its commands. The numeric values are stored in settings and passed in
// events, so their order never changes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

enum TArcType : std::uint8_t {
    atNA = 0,
    atUnsupported,
    atFileOpenErr,
    atUnknown,
    atAce,
    atAceExe,
    atArc,
    atArcExe,
    atArj,
    atArjExe,
    atBh,
    atBhExe,
    atCab,
    atCabExe,
    atGZip,
    atHA,
    atJar,
    atJarExe,
    atLha,
    atLhaExe,
    atLzh,
    atLzhExe,
    atMsGZ,
    atPak,
    atPakExe,
    atRar,
    atRarExe,
    atTar,
    atTarGZip,
    atUUE,
    atZip,
    atZipExe,
    atZipDS,
    atZipMV,
    atZoo,
};

inline constexpr int kArcTypeCount = atZoo + 1;

// Display name shown in the status line. Padded exactly as users have
// always seen it (see the table in arctype.cpp), so never trim it here.
std::string_view ArcTypeName(TArcType t);

bool ArcTypeIsValid(TArcType t);
bool ArcTypeCanCompress(TArcType t);
bool ArcTypeCanExtract(TArcType t);
bool ArcTypeCanTest(TArcType t);
bool ArcTypeCanSearch(TArcType t);
bool ArcTypeIsZipFamily(TArcType t);
bool ArcTypeUsesLibrary(TArcType t);
bool ArcTypeCanEncrypt(TArcType t);

}  // namespace kv
