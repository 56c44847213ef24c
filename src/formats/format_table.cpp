// The table of archive families (see engine/format_registry.h). A family
// that lands adds its folder and one row here; the order is the order in
// which help texts and lists name them.
#include "engine/format_registry.h"
#include "formats/arc_zoo/arc_zoo_family.h"
#include "formats/arj/arj_family.h"
#include "formats/bh/bh_family.h"
#include "formats/cab/cab_header_reader.h"
#include "formats/cab/makecab.h"
#include "formats/cab/uncab.h"
#include "formats/external/external_family.h"
#include "formats/lha/lha_family.h"
#include "formats/tar_gzip/tar_family.h"
#include "formats/uue/uudecode.h"
#include "formats/zip/unzip.h"
#include "formats/zip/zip_header_reader.h"
#include "formats/zip/zipwriter.h"

namespace kv {

namespace {

std::unique_ptr<TUnBase> MakeZipExtractor(TArcType t) {
    if (t == atJar || t == atJarExe) return std::make_unique<TUnJar>();
    return std::make_unique<TUnZip>();
}

std::unique_ptr<TUnBase> MakeUueExtractor(TArcType) { return std::make_unique<TUUDecode>(); }

std::unique_ptr<TCompBase> MakeZipWriter(TArcType t) {
    if (t == atJar) return std::make_unique<TJar>();
    return std::make_unique<TZip>();
}

// The methods other archivers write into ZIP besides Deflate; the level
// (-m1 .. -m9) still goes through DeflateType.
bool SetZipMethod(TCompBase& writer, const std::string& name) {
    auto& zip = static_cast<TZipBase&>(writer);
    std::string n;
    for (char c : name) n += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::uint16_t library = 0;
    if (n == "store" || n == "stored") {
        zip.CompressMethod = cmStore;
    } else if (n == "deflate") {
        zip.CompressMethod = cmDeflate;
        if (zip.DeflateType == dtDeflateS) zip.DeflateType = dtDeflateN;
    } else if (n == "bzip2") library = kZipMethodBzip2;
    else if (n == "lzma") library = kZipMethodLzma;
    else if (n == "xz") library = kZipMethodXz;
    else if (n == "zstd" || n == "zstandard") library = kZipMethodZstd;
    else return false;
    if (library) {
        zip.CompressMethod = cmDeflate;
        if (zip.DeflateType == dtDeflateS) zip.DeflateType = dtDeflateN;
    }
    zip.LibraryMethod = library;
    return true;
}

constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;

std::unique_ptr<TUnBase> MakeCabExtractor(TArcType) { return std::make_unique<TUnCab>(); }
std::unique_ptr<TCompBase> MakeCabWriter(TArcType) { return std::make_unique<TMakeCab>(); }

// -m0 stores; -m1 .. -m9 write MSZIP at that Deflate level.
void SetCabLevel(TCompBase& writer, int level) {
    auto& cab = static_cast<TMakeCab&>(writer);
    cab.CompressMethod = level <= 0 ? cmStore : cmMsZip;
    cab.MszipLevel = level < 1 ? 1 : (level > 9 ? 9 : level);
}

// LZX and Quantum are accepted and written as MSZIP (the only method the
// layer encodes besides storing).
bool SetCabMethod(TCompBase& writer, const std::string& name) {
    auto& cab = static_cast<TMakeCab&>(writer);
    std::string n;
    for (char c : name) n += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (n == "store" || n == "stored") cab.CompressMethod = cmStore;
    else if (n == "mszip") cab.CompressMethod = cmMsZip;
    else if (n == "lzx") cab.CompressMethod = cmLzx;
    else if (n == "quantum") cab.CompressMethod = cmQuantum;
    else return false;
    return true;
}

}  // namespace

const std::vector<TFormatFamily>& FormatFamilies() {
    static const std::vector<TFormatFamily> table = {
        {"ZIP",
         {{atZip, kRead | fcWrite | fcSplit | fcEncrypt | fcSfx | fcComment},
          {atZipExe, kRead | fcWrite | fcEncrypt | fcComment},
          {atZipMV, kRead},
          {atZipDS, fcList},
          {atJar, kRead | fcWrite | fcEncrypt | fcSfx | fcComment},
          {atJarExe, fcList | fcTest | fcWrite | fcEncrypt | fcComment}},
         {{".zip", atZip}, {".jar", atJar}},
         MakeZipHeaderReader, MakeZipExtractor, MakeZipWriter, nullptr, SetZipMethod},
        ArjFamily(),
        LhaFamily(),
        ArcZooFamily(),
        {"CAB",
         {{atCab, kRead | fcWrite}, {atCabExe, kRead}},
         {{".cab", atCab}},
         MakeCabHeaderReader, MakeCabExtractor, MakeCabWriter, SetCabLevel, SetCabMethod},
        TarGzipFamily(),
        RarFamily(),
        AceFamily(),
        BhFamily(),
        // One encoded file is one entry; encoding is kvarc's and the window's
        // own command (TUUEncode), not an archive update.
        {"UU/XX/base64", {{atUUE, kRead}}, {}, MakeUueHeaderReader, MakeUueExtractor, nullptr},
    };
    return table;
}

}  // namespace kv
