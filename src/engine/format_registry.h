// The format registry: one ordered table of archive families, and the only
// place that says which reader, extractor and writer serves a type and what
// the program can do with it today.
//
// Contract:
//  - Each family (ZIP, and every family that lands after it) is one row of
//    the table in src/formats/format_table.cpp: its display name, the types
//    it serves with the capabilities it has for each, the extensions that
//    name a new archive of its kind, and factories for its header reader,
//    extractor and writer. Adding a family is its folder plus that row.
//  - A capability is claimed per type. A type appears in at most one family;
//    types of no family can be detected but not used.
//  - MakeHeaderReader, CreateExtractor and CreateWriter are the only ways the
//    engine and the front ends get a format's component; FormatCan is the
//    only question the window (enabling commands) and kvarc (refusing a
//    command) ask. A claimed capability always has its factory (the
//    registry test checks that, and that detection can report every type).
//  - The table is built once and never changes while the program runs, so
//    components on several threads may ask it at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/arctype.h"

namespace kv {

class THeaderReader;
class TUnBase;
class TCompBase;

enum TFormatCapability : std::uint16_t {
    fcList = 1 << 0,     // the directory reader lists it
    fcExtract = 1 << 1,  // an extractor writes its entries out
    fcTest = 1 << 2,     // testing (the extractor into the test sink)
    fcWrite = 1 << 3,    // created and updated by the family's writer
    fcSplit = 1 << 4,    // the writer can cut it into volumes
    fcEncrypt = 1 << 5,  // the writer can encipher entries
    fcSfx = 1 << 6,      // a self-extractor can be made of it
    fcComment = 1 << 7,  // the archive comment can be read and set
};

struct TFormatType {
    TArcType Type;
    std::uint16_t Capabilities;
};

struct TFormatExtension {
    const char* Extension;  // lower case with its dot; may hold two (".tar.gz")
    TArcType Type;          // what a new archive of that name is written as
};

struct TFormatFamily {
    const char* Name;  // as users call it: "ZIP"
    std::vector<TFormatType> Types;
    std::vector<TFormatExtension> Extensions;
    std::unique_ptr<THeaderReader> (*MakeReader)(TArcType) = nullptr;
    std::unique_ptr<TUnBase> (*MakeExtractor)(TArcType) = nullptr;
    std::unique_ptr<TCompBase> (*MakeWriter)(TArcType) = nullptr;
    // Front ends' compression level 0 (store) to 9 (best), as kvarc's -m0 ..
    // -m9: sets the writer's method and level properties. Null: the
    // Deflate mapping (SetDeflateLevel).
    void (*SetLevel)(TCompBase& writer, int level) = nullptr;
    // A method named by the user ("bzip2", "fuse" ...); false when the
    // family has no such method. Null: no named methods.
    bool (*SetMethod)(TCompBase& writer, const std::string& name) = nullptr;
    // Extensions of the family's archives that nothing here writes
    // (".arj"): a new archive so named is refused rather than written as
    // another kind (TypeNamedBy).
    std::vector<TFormatExtension> ReadOnlyExtensions;
};

// The Deflate mapping of a level: 0 store, 1-3 fast, 4-7 normal, 8-9 best.
void SetDeflateLevel(TCompBase& writer, int level);
// SetLevel of the type's family (SetDeflateLevel when it has none).
void SetWriterLevel(TArcType type, TCompBase& writer, int level);
// SetMethod of the type's family; false when it has no such method.
bool SetWriterMethod(TArcType type, TCompBase& writer, const std::string& name);

// The table, in order (defined with the formats).
const std::vector<TFormatFamily>& FormatFamilies();

// The family serving the type, or null.
const TFormatFamily* FamilyOf(TArcType type);
// All of the capabilities are there for the type.
bool FormatCan(TArcType type, std::uint16_t capabilities);
// The type a new archive of this name is written as (longest extension that
// matches, case-insensitive), or atNA.
TArcType TypeForNewArchive(std::string_view fileName);
// The type whose archives carry this name's extension, whether or not it
// can be written (Extensions and ReadOnlyExtensions alike), or atNA. A
// writer asks FormatCan(type, fcWrite) before it writes that kind.
TArcType TypeNamedBy(std::string_view fileName);

// Components of the type's family; null when the family has none (or the
// type has no family).
std::unique_ptr<THeaderReader> MakeHeaderReader(TArcType type);
std::unique_ptr<TUnBase> CreateExtractor(TArcType type);
std::unique_ptr<TCompBase> CreateWriter(TArcType type);

// "ZIP: list, extract, test, write" lines for every family, for help texts.
std::string DescribeFormats(std::uint16_t capability);

}  // namespace kv
