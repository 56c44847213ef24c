#include "formats/lha/unlha.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/crc32.h"
#include "engine/errors.h"
#include "engine/oem.h"
#include "engine/wildcard.h"
#include "engine/ziptv.h"
#include "formats/codec/codec_errors.h"
#include "formats/codec/lzh_block.h"
#include "formats/lha/lha_decoders.h"
#include "formats/lha/lha_header.h"
#include "formats/lha/lha_header_reader.h"

namespace kv {

namespace {

constexpr std::size_t kCopyBlock = 256 * 1024;

bool IsLhaType(TArcType t) { return t == atLha || t == atLhaExe || t == atLzh || t == atLzhExe; }

}  // namespace

struct TUnLha::Decoders {
    TLzhDecoder block;
    TLzhufDecoder lzhuf;
    TLarcDecoder larc;
    std::vector<std::uint8_t> copyBuf;
};

TUnLha::TUnLha() : dec_(std::make_unique<Decoders>()) {}
TUnLha::~TUnLha() = default;

void TUnLha::ExtractArchive() {
    if (!IsLhaType(arcType_) || ArchiveStart < 0) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return;
    }
    TEntrySelector selector(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector.SelectsNothing()) return;
    auto onExclude = [this](const std::string& n) {
        if (OnExcludeFile) OnExcludeFile(this, n);
    };
    const OemCodePage cp = DefaultOemCodePage();

    // Scan.
    std::vector<lha::Header> list;
    {
        const std::int64_t size = archive_->Size();
        TReadWindow win(*archive_, size, 64 * 1024);
        std::int64_t pos = ArchiveStart;
        for (;;) {
            if (IsCancelled()) return;
            lha::Header h;
            std::string why;
            const lha::Parse r = lha::ReadHeader(win, pos, cp, TranslateOemChar, h, &why);
            if (r == lha::Parse::End) break;
            if (r != lha::Parse::Ok) {
                DoError(ArchiveFile(), why, r == lha::Parse::Truncated ? E_UNEXPECTEDEOF : E_BADHEADER);
                break;
            }
            pos = h.Next;
            if (!selector.Select(h.Name, onExclude)) continue;
            if (h.Kind == lha::Method::Unknown) {
                DoError(h.Name, h.Id, E_UNSUPPORTEDMETHOD);
                continue;
            }
            CountSelected(h.DosTime, h.PackSize, h.UnpackSize);
            list.push_back(std::move(h));
            CallPump();
        }
    }
    // Extract.
    ExtractListed(list, [this](const lha::Header& h) { ProcessEntry(h); });
}

bool TUnLha::CheckCRC(std::uint32_t storedCrc) {
    if (IsCancelled() || produced_ != expected_) return false;
    return !haveCrc_ || crc16_ == static_cast<std::uint16_t>(storedCrc);
}

std::size_t TUnLha::Pull(std::uint8_t* buf, std::size_t max) {
    const std::size_t want = remaining_ < max ? static_cast<std::size_t>(remaining_) : max;
    const std::size_t got = ReadArchiveAt(buf, want, readPos_, inputShort_);
    remaining_ -= got;
    return got;
}

int TUnLha::Decode(const lha::Header& h) {
    readPos_ = h.DataPos;
    remaining_ = h.PackSize;
    inputShort_ = false;
    crc16_ = 0;
    produced_ = 0;
    expected_ = h.UnpackSize;
    haveCrc_ = h.HasCrc;
    const std::atomic<bool>* cancel = CancelFlag();
    // Stored data and the small decoders: the CRC is taken on the way out.
    TSinkFn counted = [this](const std::uint8_t* p, std::size_t n) {
        crc16_ = Crc16Update(crc16_, p, n);
        produced_ += n;
        return Emit(p, n);
    };
    TPullFn pull = [this](std::uint8_t* b, std::size_t m) { return Pull(b, m); };
    switch (h.Kind) {
        case lha::Method::Stored:
        case lha::Method::Lz4: {
            auto& buf = dec_->copyBuf;
            if (buf.size() < kCopyBlock) buf.resize(kCopyBlock);
            // A stored entry is as long as its packed data: extra bytes in
            // the header's size would not be written.
            std::uint64_t left = h.UnpackSize;
            while (left > 0) {
                const std::size_t n = Pull(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
                if (n == 0) break;
                left -= n;
                if (!counted(buf.data(), n)) return IsCancelled() ? codec::kCancelled : codec::kWrite;
            }
            return left > 0 ? codec::kUnexpectedEof : codec::kOk;
        }
        case lha::Method::Lh1:
            return dec_->lzhuf.Decode(pull, counted, h.UnpackSize, cancel);
        case lha::Method::Lzs:
            return dec_->larc.Decode(TLarcDecoder::Kind::Lzs, pull, counted, h.UnpackSize, cancel);
        case lha::Method::Lz5:
            return dec_->larc.Decode(TLarcDecoder::Kind::Lz5, pull, counted, h.UnpackSize, cancel);
        case lha::Method::Lh4:
        case lha::Method::Lh5:
        case lha::Method::Lh6:
        case lha::Method::Lh7: {
            static constexpr TLzhParams kSets[] = {kLzhLh4, kLzhLh5, kLzhLh6, kLzhLh7};
            const TLzhParams& p = kSets[static_cast<int>(h.Kind) - static_cast<int>(lha::Method::Lh4)];
            TSinkFn sink = [this](const std::uint8_t* d, std::size_t n) { return Emit(d, n); };
            const int rc = dec_->block.Decode(p, pull, sink, h.UnpackSize, cancel);
            crc16_ = static_cast<std::uint16_t>(dec_->block.Crc());
            produced_ = dec_->block.TotalOut();
            return rc;
        }
        default:
            return E_UNSUPPORTEDMETHOD;
    }
}

void TUnLha::ProcessEntry(const lha::Header& h) {
    FillLhaRecord(*this, h);
    const bool isDir = h.IsDir();

    TEntryMeta meta;
    meta.StoredName = h.Name;
    meta.DosDate = h.DosTime;
    meta.ExternalAttr = ExternalAttr;
    meta.MadeOnUnix = h.HasUnixMode;
    meta.UnpackSize = h.UnpackSize;
    meta.PackSize = h.PackSize;
    meta.HasUnixTime = h.HasUnixTime;
    meta.UnixTime = h.UnixTime;

    if (!isDir && !h.IsLink && !lha::CanDecode(h.Kind)) {
        DoError(h.Name, h.Id, E_UNSUPPORTEDMETHOD);
        SkipProgress(h.UnpackSize);
        return;
    }
    if (!BeginEntry(h.Name, isDir, h.UnpackSize, h.Crc)) return;
    if (h.IsLink) {
        // No data: the target is in the header. Outside files there is
        // nothing to check.
        if (ToFiles()) {
            const int err = Gate().MakeSymlink(FileName, h.LinkTarget);
            if (err != 0) {
                DoError(FileName,
                        err == EPERM ? "link leads outside the target folder: " + h.LinkTarget : std::strerror(err),
                        err == EPERM ? E_INVALIDNAME : E_CREATE);
                DecCount();
                EndEntry(h.Crc, true, false);
                return;
            }
        }
        if (OnEnd) OnEnd(this, FileName, true);
        return;
    }

    if (!OpenOutput(meta)) {
        EndEntry(h.Crc, true, false);
        return;
    }
    const int rc = Decode(h);
    EndDecodedEntry(rc, rc == codec::kUnexpectedEof ? "the entry's data end early" : "", meta, h.Crc);
}

}  // namespace kv
