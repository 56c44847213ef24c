#include "engine/format_registry.h"

#include <cctype>

#include "engine/compress.h"
#include "engine/extract.h"
#include "engine/ziptv.h"

namespace kv {

const TFormatFamily* FamilyOf(TArcType type) {
    for (const auto& f : FormatFamilies())
        for (const auto& t : f.Types)
            if (t.Type == type) return &f;
    return nullptr;
}

bool FormatCan(TArcType type, std::uint16_t capabilities) {
    const TFormatFamily* f = FamilyOf(type);
    if (!f) return false;
    for (const auto& t : f->Types)
        if (t.Type == type) return (t.Capabilities & capabilities) == capabilities;
    return false;
}

namespace {

// Longest extension of the table that ends the name (case-insensitive).
TArcType TypeByExtension(std::string_view fileName, bool readOnlyToo) {
    std::string lower(fileName);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t slash = lower.rfind('/');
    const std::string base = slash == std::string::npos ? lower : lower.substr(slash + 1);
    TArcType best = atNA;
    std::size_t bestLen = 0;
    auto look = [&](const std::vector<TFormatExtension>& list) {
        for (const auto& e : list) {
            const std::string_view ext(e.Extension);
            if (ext.size() > bestLen && base.size() > ext.size() &&
                base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
                best = e.Type;
                bestLen = ext.size();
            }
        }
    };
    for (const auto& f : FormatFamilies()) {
        look(f.Extensions);
        if (readOnlyToo) look(f.ReadOnlyExtensions);
    }
    return best;
}

}  // namespace

TArcType TypeForNewArchive(std::string_view fileName) { return TypeByExtension(fileName, false); }

TArcType TypeNamedBy(std::string_view fileName) { return TypeByExtension(fileName, true); }

std::unique_ptr<THeaderReader> MakeHeaderReader(TArcType type) {
    const TFormatFamily* f = FamilyOf(type);
    return f && f->MakeReader && FormatCan(type, fcList) ? f->MakeReader(type) : nullptr;
}

std::unique_ptr<TUnBase> CreateExtractor(TArcType type) {
    const TFormatFamily* f = FamilyOf(type);
    if (!f || !f->MakeExtractor) return nullptr;
    return FormatCan(type, fcExtract) || FormatCan(type, fcTest) ? f->MakeExtractor(type) : nullptr;
}

std::unique_ptr<TCompBase> CreateWriter(TArcType type) {
    const TFormatFamily* f = FamilyOf(type);
    return f && f->MakeWriter && FormatCan(type, fcWrite) ? f->MakeWriter(type) : nullptr;
}

void SetDeflateLevel(TCompBase& writer, int level) {
    if (level <= 0) {
        writer.CompressMethod = cmStore;
        writer.DeflateType = dtDeflateS;
        return;
    }
    writer.CompressMethod = cmDeflate;
    writer.DeflateType = level <= 3 ? dtDeflateF : level <= 7 ? dtDeflateN : dtDeflateX;
}

void SetWriterLevel(TArcType type, TCompBase& writer, int level) {
    const TFormatFamily* f = FamilyOf(type);
    if (f && f->SetLevel)
        f->SetLevel(writer, level);
    else
        SetDeflateLevel(writer, level);
}

bool SetWriterMethod(TArcType type, TCompBase& writer, const std::string& name) {
    const TFormatFamily* f = FamilyOf(type);
    return f && f->SetMethod && f->SetMethod(writer, name);
}

std::string DescribeFormats(std::uint16_t capability) {
    std::string out;
    for (const auto& f : FormatFamilies()) {
        bool any = false;
        for (const auto& t : f.Types) any = any || (t.Capabilities & capability) == capability;
        if (!any) continue;
        if (!out.empty()) out += ", ";
        out += f.Name;
    }
    return out;
}

}  // namespace kv
