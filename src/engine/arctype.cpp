#include "engine/arctype.h"

#include <array>
#include <initializer_list>

namespace kv {

namespace {

constexpr std::array<std::string_view, kArcTypeCount> kNames = {
    "Not avail. ",  // atNA: eleven characters
    "Unsupport.", "File Error", "Unknown   ", "ACE       ", "ACE SFX   ",
    "ARC       ", "ARC SFX   ", "ARJ       ", "ARJ SFX   ", "BH        ",
    "BH  SFX   ", "CAB       ", "CAB SFX   ", "GZip      ", "HA        ",
    "Java JAR  ", "JJAR SFX  ", "LHA       ", "LHA SFX   ", "LZH       ",
    "LZH SFX   ",
    "MsGZ     \t",  // atMsGZ: five blanks and a tab
    "PAK       ", "PAK SFX   ", "RAR       ", "RAR SFX   ", "TAR       ",
    "TarGzip   ", "UUE       ", "ZIP       ", "ZIP SFX   ", "Zip Span  ",
    "Zip MVol  ", "ZOO       ",
};

struct TypeSet {
    std::uint64_t bits = 0;
    constexpr TypeSet(std::initializer_list<TArcType> types) {
        for (auto t : types) bits |= std::uint64_t{1} << t;
    }
    constexpr bool has(TArcType t) const { return t < kArcTypeCount && (bits >> t) & 1; }
};

constexpr TypeSet kCompress = {atBh, atCab, atGZip, atJar, atLha, atLzh, atTar, atZip, atZipMV};
// PAK archives share ARC's headers and decoders: what ARC extracts, they
// extract too (only PAK's own two methods are refused, entry by entry).
constexpr TypeSet kExtract = {atAce,  atAceExe, atArc,   atArcExe, atArj,    atArjExe, atBh,
                              atBhExe, atCab,   atCabExe, atGZip,  atJar,    atLha,    atLhaExe,
                              atLzh,  atLzhExe, atPak,   atPakExe, atRar,    atRarExe, atTar,
                              atUUE,  atZip,    atZipExe, atZipDS, atZipMV,  atZoo};
constexpr TypeSet kZipFamily = {atJar, atJarExe, atZip, atZipExe, atZipMV};
constexpr TypeSet kLibrary = {atAce, atAceExe, atCab, atCabExe, atRar, atRarExe};
constexpr TypeSet kEncrypt = {atBh, atJar, atZip, atZipMV};

}  // namespace

std::string_view ArcTypeName(TArcType t) {
    return t < kArcTypeCount ? kNames[t] : std::string_view{};
}

bool ArcTypeIsValid(TArcType t) {
    return t < kArcTypeCount && t != atNA && t != atUnsupported && t != atFileOpenErr && t != atUnknown;
}
bool ArcTypeCanCompress(TArcType t) { return kCompress.has(t); }
bool ArcTypeCanExtract(TArcType t) { return kExtract.has(t); }
bool ArcTypeCanTest(TArcType t) {
    if (t == atCab || t == atCabExe) return false;
    return t == atJarExe || kExtract.has(t);
}
bool ArcTypeCanSearch(TArcType t) { return t == atJarExe || kExtract.has(t); }
bool ArcTypeIsZipFamily(TArcType t) { return kZipFamily.has(t); }
bool ArcTypeUsesLibrary(TArcType t) { return kLibrary.has(t); }
bool ArcTypeCanEncrypt(TArcType t) { return kEncrypt.has(t); }

}  // namespace kv
