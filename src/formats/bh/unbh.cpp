#include "formats/bh/unbh.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/errors.h"
#include "engine/oem.h"
#include "engine/wildcard.h"
#include "engine/ziptv.h"
#include "formats/bh/bh_header.h"
#include "formats/bh/bh_header_reader.h"
#include "formats/codec/codec_errors.h"
#include "formats/codec/lzh_block.h"
#include "formats/codec/raw_inflate.h"
#include "formats/zip/zip_crypt.h"

namespace kv {

namespace {

constexpr std::size_t kCopyBlock = 256 * 1024;

bool IsBhType(TArcType t) { return t == atBh || t == atBhExe; }

}  // namespace

struct TUnBh::Decoders {
    TLzhDecoder block;
    TRawInflate inflate;
    std::vector<std::uint8_t> copyBuf;
};

TUnBh::TUnBh() : dec_(std::make_unique<Decoders>()) {}
TUnBh::~TUnBh() = default;

void TUnBh::ExtractArchive() {
    if (!IsBhType(arcType_) || ArchiveStart < 0) {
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
    std::vector<bh::Header> list;
    {
        const std::int64_t size = archive_->Size();
        TReadWindow win(*archive_, size, 64 * 1024);
        std::int64_t pos = ArchiveStart;
        for (;;) {
            if (IsCancelled()) return;
            bh::Header h;
            std::string why;
            const bh::Parse r = bh::ReadHeader(win, pos, cp, TranslateOemChar, h, &why);
            if (r == bh::Parse::End) break;
            if (r == bh::Parse::Truncated || r == bh::Parse::Foreign) {
                DoError(ArchiveFile(), why, r == bh::Parse::Truncated ? E_UNEXPECTEDEOF : E_BADHEADER);
                break;
            }
            pos = h.Next;
            if (r == bh::Parse::LongName) {
                if (selector.Select(h.Name, onExclude)) DoError(h.Name, why, E_INVALIDNAME);
            } else if (selector.Select(h.Name, onExclude)) {
                CountSelected(h.DosTime, h.DataSize(), h.UnpackSize);
                list.push_back(std::move(h));
            }
            // Whatever follows data that run past the end cannot be found;
            // the entry itself fails when its data are read.
            if (pos > size) break;
            CallPump();
        }
    }
    // Extract.
    ExtractListed(list, [this](const bh::Header& h) { ProcessEntry(h); });
}

bool TUnBh::CheckCRC(std::uint32_t storedCrc) {
    return TUnBase::CheckCRC(storedCrc) && WrittenThisEntry() == expected_;
}

std::size_t TUnBh::Pull(std::uint8_t* buf, std::size_t max) {
    const std::size_t want = remaining_ < max ? static_cast<std::size_t>(remaining_) : max;
    const std::size_t got = ReadArchiveAt(buf, want, readPos_, inputShort_);
    remaining_ -= got;
    if (pullKeys_ && got) pullKeys_->Decipher(buf, got);
    return got;
}

int TUnBh::Decode(const bh::Header& h, std::uint64_t packSize, zip::ZipCipher* keys) {
    remaining_ = packSize;
    inputShort_ = false;
    pullKeys_ = nullptr;
    expected_ = h.UnpackSize;
    const std::atomic<bool>* cancel = CancelFlag();
    TSinkFn sink = [this](const std::uint8_t* p, std::size_t n) { return Emit(p, n); };
    TPullFn pull = [this](std::uint8_t* b, std::size_t m) { return Pull(b, m); };
    switch (h.Method) {
        case bh::kMethodStored: {
            // Stored data of archives before version 3 were never
            // enciphered, only their cipher header.
            pullKeys_ = h.VersionMajor < 3 ? nullptr : keys;
            auto& buf = dec_->copyBuf;
            if (buf.size() < kCopyBlock) buf.resize(kCopyBlock);
            std::uint64_t left = h.UnpackSize;
            while (left > 0) {
                if (IsCancelled()) return codec::kCancelled;
                const std::size_t n =
                    Pull(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
                if (n == 0) break;
                left -= n;
                if (!Emit(buf.data(), n)) return IsCancelled() ? codec::kCancelled : codec::kWrite;
            }
            return left > 0 ? codec::kUnexpectedEof : codec::kOk;
        }
        case bh::kMethodFused1:
        case bh::kMethodFused3: {
            const bool small = h.Method == bh::kMethodFused1;
            const TLzhParams& p = keys ? (small ? kLzhBh1Enciphered : kLzhBh3Enciphered) : (small ? kLzhBh1 : kLzhBh3);
            TDecipherFn decipher;
            if (keys) decipher = [keys](std::uint8_t* d, std::size_t n) { keys->Decipher(d, n); };
            return dec_->block.Decode(p, pull, sink, h.UnpackSize, cancel, decipher);
        }
        case bh::kMethodDeflate2:
        case bh::kMethodDeflate:
            // Even an empty file deflates to two bytes: no data at all is a
            // stream cut off before it began (and nothing for the inflater).
            if (packSize == 0) {
                inputShort_ = true;
                return codec::kUnexpectedEof;
            }
            pullKeys_ = keys;
            return dec_->inflate.Decode(pull, sink, packSize, h.UnpackSize, cancel);
        default:
            return E_UNSUPPORTEDMETHOD;
    }
}

void TUnBh::ProcessEntry(const bh::Header& h) {
    FillBhRecord(*this, h);
    const bool isDir = h.IsDir();

    TEntryMeta meta;
    meta.StoredName = h.Name;
    meta.DosDate = h.DosTime;
    meta.ExternalAttr = h.Attr;
    meta.UnpackSize = h.UnpackSize;
    meta.PackSize = h.DataSize();

    if (!BeginEntry(h.Name, isDir, h.UnpackSize, h.Crc)) return;
    // Entries refused before any output exists.
    auto refuse = [&](int code, const std::string& why) {
        if (code && !IsCancelled()) DoError(FileName, why, code);
        SkipProgress(h.UnpackSize);
        EndEntry(h.Crc, true, false);
    };
    if (!bh::MethodKnown(h.Method)) return refuse(E_UNSUPPORTEDMETHOD, "method " + std::to_string(h.Method));

    zip::ZipCipher keys;
    std::uint64_t pack = h.PackSize;
    readPos_ = h.DataPos;
    if (h.Enciphered()) {
        std::uint8_t header[bh::kCipherHeaderSize];
        remaining_ = pack;
        pullKeys_ = nullptr;
        if (Pull(header, sizeof header) != sizeof header)
            return refuse(E_UNEXPECTEDEOF, "the entry's cipher header is cut off");
        zip::PasswordQuery q;
        q.FileName = h.Name;
        q.Header = header;
        // Only the check-byte choice of the flags means anything here.
        q.Flags = static_cast<std::uint16_t>(h.Flags & bh::kFlagTimeCheck);
        q.DosDate = h.DosTime;
        q.Crc = h.Crc;
        if (!zip::FindPassword(*this, q, keys)) return refuse(E_PASSWORDFAILED, "");
        EncryptionMethod = emZIP_v2;
        // Before version 3 the data's key stream starts afresh.
        if (h.VersionMajor < 3) keys.Init(Password);
        pack -= bh::kCipherHeaderSize;
    }

    if (!OpenOutput(meta)) {
        EndEntry(h.Crc, true, false);
        return;
    }
    const int rc = Decode(h, pack, h.Enciphered() ? &keys : nullptr);
    pullKeys_ = nullptr;
    const bool early = inputShort_ && rc == codec::kUnexpectedEof;
    EndDecodedEntry(rc, early ? "the entry's data end early" : "", meta, h.Crc);
}

}  // namespace kv
