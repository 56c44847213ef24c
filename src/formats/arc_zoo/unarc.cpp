#include "formats/arc_zoo/unarc.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/oem.h"
#include "engine/wildcard.h"
#include "engine/ziptv.h"
#include "formats/arc_zoo/arc_decoders.h"
#include "formats/arc_zoo/arc_header.h"
#include "formats/arc_zoo/arc_zoo_header_reader.h"
#include "formats/arc_zoo/zoo_header.h"
#include "formats/codec/codec_errors.h"
#include "formats/codec/lzh_block.h"

namespace kv {

namespace {

// Headers lie far apart: the scan reads them through a small window rather
// than reading the whole archive before the data are decoded.
constexpr std::size_t kScanWindow = 1024;

bool IsArcType(TArcType t) { return t == atArc || t == atArcExe || t == atPak || t == atPakExe; }

// Why a decoder stopped, for the error message.
const char* Reason(int rc) {
    switch (rc) {
        case codec::kBadTree: return "the decode tree is damaged";
        case arc::kBadBits: return "the data were packed with a code width other than 12 bits";
        case codec::kStackOverflow: return "an LZW string is longer than the decoder's stack";
        case codec::kInvalidCode: return "an LZW code lies past the end of the table";
        case codec::kUnexpectedEof: return "the entry's data end early";
        default: return "";
    }
}

}  // namespace

TUnArcZooBase::TUnArcZooBase() : arc_(std::make_unique<TArcDecoder>()) {}
TUnArcZooBase::~TUnArcZooBase() = default;

bool TUnArcZooBase::CheckCRC(std::uint32_t storedCrc) {
    if (IsCancelled() || produced_ != expected_) return false;
    return crc16_ == static_cast<std::uint16_t>(storedCrc);
}

std::size_t TUnArcZooBase::Pull(std::uint8_t* buf, std::size_t max) {
    const std::size_t want = remaining_ < max ? static_cast<std::size_t>(remaining_) : max;
    bool cut = false;
    const std::size_t got = ReadArchiveAt(buf, want, readPos_, cut);
    if (cut) {
        inputShort_ = true;
        remaining_ = 0;
    } else {
        remaining_ -= got;
    }
    return got;
}

void TUnArcZooBase::ExtractItem(const Item& it, const TEntryMeta& meta, bool decodable) {
    const std::string stored = meta.StoredName;
    if (!decodable) {
        DoError(stored, MethodName, E_UNSUPPORTEDMETHOD);
        SkipProgress(it.UnpackSize);
        return;
    }
    if (!BeginEntry(stored, false, it.UnpackSize, it.Crc)) return;
    if (!OpenOutput(meta)) {
        EndEntry(it.Crc, true, false);
        return;
    }
    readPos_ = it.DataPos;
    remaining_ = it.PackSize;
    inputShort_ = false;
    expected_ = it.UnpackSize;
    produced_ = 0;
    crc16_ = 0;
    int rc = Decode(it);
    if (rc == codec::kOk && produced_ < expected_ && inputShort_) rc = codec::kUnexpectedEof;
    EndDecodedEntry(rc, Reason(rc), meta, it.Crc);
}

// --- ARC and PAK ----------------------------------------------------------------

void TUnArc::ExtractArchive() {
    if (!IsArcType(arcType_) || ArchiveStart < 0) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return;
    }
    TEntrySelector selector(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector.SelectsNothing()) return;
    auto onExclude = [this](const std::string& n) {
        if (OnExcludeFile) OnExcludeFile(this, n);
    };
    const bool pak = IsPakType(arcType_);
    const bool makeFolders = ToFiles() && CreateStoredDirs && UseStoredDirs;

    // Scan.
    std::vector<arc::Header> list;
    {
        arc::THeaderSource win(*archive_, archive_->Size());
        arc::TWalk walk(ArchiveStart, DefaultOemCodePage(), TranslateOemChar);
        for (;;) {
            if (IsCancelled()) return;
            arc::Header h;
            std::string why;
            const arc::Parse r = walk.Next(win, h, &why);
            if (r == arc::Parse::End) break;
            if (r != arc::Parse::Ok) {
                DoError(ArchiveFile(), why, r == arc::Parse::Truncated ? E_UNEXPECTEDEOF : E_BADHEADER);
                break;
            }
            // A folder is no entry: its name is part of the names inside it.
            if (h.IsDir()) {
                if (makeFolders && selector.Select(h.Name + "/", onExclude)) list.push_back(std::move(h));
                continue;
            }
            if (!selector.Select(h.Name, onExclude)) continue;
            CountSelected(h.DosTime, h.PackSize, h.UnpackSize);
            list.push_back(std::move(h));
            CallPump();
        }
    }
    // Extract.
    ExtractListed(list, [&](const arc::Header& h) {
        FillArcRecord(*this, h, pak);
        if (h.IsDir()) {
            if (BuildFileName(h.Name + "/") && DecideEntry(true)) MakeFolderEntry();
            return;
        }
        TEntryMeta meta;
        meta.StoredName = h.Name;
        meta.DosDate = h.DosTime;
        meta.ExternalAttr = ExternalAttr;
        meta.UnpackSize = h.UnpackSize;
        meta.PackSize = h.PackSize;
        Item it;
        it.DataPos = h.DataPos;
        it.PackSize = h.PackSize;
        it.UnpackSize = h.UnpackSize;
        it.Crc = h.Crc;
        it.Method = h.Method;
        ExtractItem(it, meta, ArcMethodDecodes(h.Method));
    });
}

int TUnArc::Decode(const Item& it) {
    TPullFn pull = [this](std::uint8_t* b, std::size_t m) { return Pull(b, m); };
    TSinkFn sink = [this](const std::uint8_t* d, std::size_t n) { return Emit(d, n); };
    const int rc = arc_->Decode(it.Method, pull, sink, it.UnpackSize, CancelFlag());
    crc16_ = arc_->Crc();
    produced_ = arc_->Total();
    return rc;
}

// --- ZOO ------------------------------------------------------------------------

TUnZoo::TUnZoo() : lzh_(std::make_unique<TLzhDecoder>()) {}
TUnZoo::~TUnZoo() = default;

void TUnZoo::ExtractArchive() {
    if (arcType_ != atZoo) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return;
    }
    TEntrySelector selector(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector.SelectsNothing()) return;
    auto onExclude = [this](const std::string& n) {
        if (OnExcludeFile) OnExcludeFile(this, n);
    };

    // Scan.
    std::vector<zoo::Entry> list;
    {
        TReadWindow win(*archive_, archive_->Size(), kScanWindow);
        std::string why;
        zoo::Archive a;
        if (!zoo::ReadArchive(win, a, &why)) {
            DoError(ArchiveFile(), why, E_BADHEADER);
            return;
        }
        zoo::TWalk walk(a.First, DefaultOemCodePage(), TranslateOemChar);
        for (;;) {
            if (IsCancelled()) return;
            zoo::Entry e;
            const zoo::Parse r = walk.Next(win, e, &why);
            if (r == zoo::Parse::End) break;
            if (r != zoo::Parse::Ok) {
                DoError(ArchiveFile(), why, r == zoo::Parse::Truncated ? E_UNEXPECTEDEOF : E_BADHEADER);
                break;
            }
            if (!selector.Select(e.Name, onExclude)) continue;
            CountSelected(e.DosTime, e.PackSize, e.UnpackSize);
            list.push_back(std::move(e));
            CallPump();
        }
    }
    // Extract.
    ExtractListed(list, [this](const zoo::Entry& e) {
        FillZooRecord(*this, e, {});
        TEntryMeta meta;
        meta.StoredName = e.Name;
        meta.DosDate = e.DosTime;
        meta.ExternalAttr = ExternalAttr;
        meta.MadeOnUnix = e.HasUnixMode;
        meta.UnpackSize = e.UnpackSize;
        meta.PackSize = e.PackSize;
        Item it;
        it.DataPos = e.DataPos;
        it.PackSize = e.PackSize;
        it.UnpackSize = e.UnpackSize;
        it.Crc = e.Crc;
        it.Method = e.Method;
        ExtractItem(it, meta, e.Method <= 2);
    });
}

int TUnZoo::Decode(const Item& it) {
    TPullFn pull = [this](std::uint8_t* b, std::size_t m) { return Pull(b, m); };
    TSinkFn sink = [this](const std::uint8_t* d, std::size_t n) { return Emit(d, n); };
    int rc;
    switch (it.Method) {
        case 0:
            rc = arc_->Decode(2, pull, sink, it.UnpackSize, CancelFlag());
            break;
        case 1:
            rc = arc_->DecodeZooLzw(pull, sink, it.UnpackSize, CancelFlag());
            break;
        case 2:
            rc = lzh_->Decode(kLzhZoo, pull, sink, it.UnpackSize, CancelFlag());
            crc16_ = static_cast<std::uint16_t>(lzh_->Crc());
            produced_ = lzh_->TotalOut();
            return rc;
        default:
            return E_UNSUPPORTEDMETHOD;
    }
    crc16_ = arc_->Crc();
    produced_ = arc_->Total();
    return rc;
}

}  // namespace kv
