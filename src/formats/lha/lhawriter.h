// TLha: the LHA/LZH writer on the shared compression driver (add, refresh,
// move, delete and read over a rebuilt archive, committed in one step).
//
// What gets written, per file: a level-0 header (name in UTF-8 with "\"
// separators, DOS date-time and attribute byte, CRC-16), or a level-2
// header when the name is longer than a level-0 header holds; then the
// data. CompressMethod cmStore gives "-lh0-", cmFrozen5 "-lh5-" (8 KiB
// window), cmFrozen6 and anything else "-lh6-" (written with a 16 KiB
// window). Empty files, files whose extension is in StoreFilesOfType, files
// that do not shrink and files the encoder gives up on are stored. Folders
// are written ("-lhd-") only with StoreEmptySubDirs, and only when empty.
// The archive ends with a 0 byte. Kept entries are copied byte for byte.
// An archive whose last entry is deleted is removed (to the trash with
// DeleteOptions doAllowUndo), as LHA tools do: a lone end mark is nothing
// any reader, this one included, would recognise as an archive again.
//
// Defaults: ArcType atLha, DefaultExt ".lha", CompressMethod cmFrozen6 (the
// window's instance uses cmFrozen5), the 24 store-only types.
//
// Errors: 25235 a source that cannot be opened (skipped); 25299 a file of
// 4 GiB or more, which no LHA header written here can describe (skipped);
// 25236 a source that cannot be read or changes while it is read; 25350 an
// existing archive whose headers cannot be walked to the end: nothing is
// written and the archive stays as it was (a rewrite would lose what lies
// behind the damage).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/compress.h"

namespace kv {

class TLha : public TCompBase {
public:
    TLha();
    ~TLha() override;
    // atLzh or atLha (anything else): the kind of a new archive.
    void SetArcType(TArcType value) override;

protected:
    bool ReadDirectory(TStream32& in) override;
    std::int64_t StubLength() override { return stubLength_; }
    void CopyEntry(TStream32& in, TCompItem& item) override;
    void CopyEntryWithNewName(TStream32& in, TCompItem& item) override;
    bool CompressFile(TCompItem& item) override;
    void WriteCentralDirectory() override;
    void WriteEmptyArchive() override;
    bool FormatAccepts(TArcType t) const override;
    bool MoveTempFile() override;

private:
    struct Coder;
    void CopyRange(TStream32& in, std::int64_t from, std::int64_t length);

    std::unique_ptr<Coder> coder_;
    std::int64_t stubLength_ = 0;
    bool emptyResult_ = false;  // this run deleted every entry
};

// kvarc's -m0 .. -m9: 0 stores, 1 to 5 "-lh5-", 6 to 9 "-lh6-".
void SetLhaLevel(TCompBase& writer, int level);
// -mm=NAME: "store"/"lh0", "lh5", "lh6".
bool SetLhaMethod(TCompBase& writer, const std::string& name);

}  // namespace kv
