// The directory reader's part for formats whose headers follow each other
// from the archive start, each header saying where the next one is: the
// format reads every header itself, whatever is left of the file, so one
// cut short is still seen (and reported).
#pragma once

#include <cstdint>
#include <string>

#include "engine/errors.h"
#include "engine/oem.h"
#include "engine/ziptv.h"

namespace kv {

class TChainedHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override {
        if (ctx.Reader.ArchiveStart < 0) return false;
        cp_ = DefaultOemCodePage();
        ctx.NextHeader = ctx.Reader.ArchiveStart;
        ctx.HeaderLength = 1;
        return true;
    }

protected:
    // Lists the entry whose header was read into the reader's record
    // (folders only with ShowEmptyDirs) and moves on to the next header.
    // False ends the walk: the listing was stopped or cancelled, or the
    // entry's data run past the end of the file (reported).
    static bool ListEntry(TListContext& ctx, std::int64_t pos, bool isDir, const std::string& name,
                          std::int64_t next) {
        TZipTV& tv = ctx.Reader;
        ctx.NextHeader = next;
        bool go = true;
        if (!isDir || tv.ShowEmptyDirs) go = tv.ReportEntry(pos, isDir);
        if (next > ctx.FileSize) {
            tv.DoError(name, "the entry's data run past the end of the archive", E_UNEXPECTEDEOF);
            return false;
        }
        return go && !tv.IsCancelled();
    }

    OemCodePage cp_ = OemCodePage::Cp437;
};

}  // namespace kv
