#include "formats/arj/unarj.h"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/errors.h"
#include "engine/oem.h"
#include "engine/ziptv.h"
#include "formats/arj/arj_decoders.h"
#include "formats/arj/arj_header.h"
#include "formats/arj/arj_header_reader.h"
#include "formats/codec/codec_errors.h"
#include "formats/codec/lzh_block.h"

namespace kv {

namespace {

constexpr std::size_t kCopyBlock = 256 * 1024;
constexpr int kVersionError = 25402;  // "Version error"
constexpr int kMaxPasswordAttempts = 10;

bool IsArjType(TArcType t) { return t == atArj || t == atArjExe; }

TEntryMeta MetaOf(const arj::Header& h) {
    const arj::Times t = arj::TimeOf(h);
    const arj::Attributes a = arj::AttrOf(h);
    TEntryMeta m;
    m.StoredName = h.Name;
    m.DosDate = t.Dos;
    m.HasUnixTime = t.HasUnix;
    m.UnixTime = t.Unix;
    m.ExternalAttr = a.External;
    m.MadeOnUnix = a.Unix;
    m.UnpackSize = h.UnpackSize;
    m.PackSize = h.PackSize;
    return m;
}

}  // namespace

struct TUnARJ::Decoders {
    TLzhDecoder block;
    TArjFastestDecoder fastest;
    std::vector<std::uint8_t> copyBuf;
};

// A file whose pieces go on in the next volume: its output stays open
// between the volumes.
struct TUnARJ::Split {
    bool active = false;
    std::string name;      // as stored; the next piece carries the same
    std::string fileName;  // output path (FileName when it began)
    TEntryMeta meta;
    std::uint64_t written = 0;
    std::string password;  // that deciphered the first piece
};

TUnARJ::TUnARJ() : dec_(std::make_unique<Decoders>()), split_(std::make_unique<Split>()) {}
TUnARJ::~TUnARJ() = default;

bool TUnARJ::Scan(const std::string& volume, std::int64_t start, int volumeIndex, std::vector<arj::Header>& list,
                  bool& setGoesOn) {
    const OemCodePage cp = DefaultOemCodePage();
    const std::int64_t size = archive_->Size();
    TReadWindow win(*archive_, size, 64 * 1024);
    auto onExclude = [this](const std::string& n) {
        if (OnExcludeFile) OnExcludeFile(this, n);
    };
    std::int64_t pos = start;
    bool mainSeen = false;
    bool firstFile = true;
    setGoesOn = false;
    for (;;) {
        if (IsCancelled()) return true;
        arj::Header h;
        std::string why;
        const arj::Parse r = arj::ReadHeader(win, pos, cp, TranslateOemChar, h, &why);
        if (r == arj::Parse::End) break;
        if (r != arj::Parse::Ok) {
            DoError(volume, why, r == arj::Parse::Truncated ? E_UNEXPECTEDEOF : E_BADHEADER);
            return false;
        }
        pos = h.Next;
        if (!mainSeen) {
            if (!h.IsMain()) {
                DoError(volume, "the archive does not begin with a main header", E_BADHEADER);
                return false;
            }
            mainSeen = true;
            setGoesOn = h.GoesOn();
            continue;
        }
        if (h.IsMain()) {
            DoError(volume, "a second main header", E_BADHEADER);
            return false;
        }
        if (h.IsLabel()) continue;
        const bool first = firstFile;
        firstFile = false;
        if (h.Continues()) {
            // Only the first file of a volume can continue the file the last
            // volume left open.
            if (volumeIndex > 0 && first && split_->active && h.Name == split_->name) {
                list.push_back(std::move(h));
            } else if (volumeIndex == 0 && selector_.Select(h.Name, onExclude)) {
                DoError(h.Name, "continued from a volume before the one opened", E_SKIPPED);
            }
            if (h.Next > size) break;
            continue;
        }
        if (!selector_.Select(h.Name, onExclude)) {
            if (h.Next > size) break;
            continue;
        }
        if (arj::VersionTooNew(h)) {
            DoError(h.Name, "needs version " + std::to_string(h.MinVersion), kVersionError);
        } else if (h.IsFile() && !arj::MethodKnown(h)) {
            DoError(h.Name, "method " + std::to_string(h.Method), E_UNSUPPORTEDMETHOD);
        } else {
            const arj::Times t = arj::TimeOf(h);
            CountSelected(t.Dos, h.PackSize, h.UnpackSize);
            list.push_back(h);
        }
        // Data that run past the end: the entry reports it; nothing after it
        // can be found.
        if (h.Next > size) break;
        CallPump();
    }
    if (!mainSeen) {
        DoError(volume, "no main header", E_BADHEADER);
        return false;
    }
    return true;
}

void TUnARJ::ExtractArchive() {
    if (!IsArjType(arcType_) || ArchiveStart < 0) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return;
    }
    selector_.Assign(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector_.SelectsNothing()) return;
    if (PasswordAttempts > kMaxPasswordAttempts) PasswordAttempts = kMaxPasswordAttempts;
    attempts_ = PasswordAttempts;
    passwordFailed_ = false;
    *split_ = Split{};

    volume_ = ArchiveFile();
    std::int64_t start = ArchiveStart;
    for (int index = 0;; ++index) {
        std::vector<arj::Header> list;
        bool goesOn = false;
        const bool whole = Scan(volume_, start, index, list, goesOn);
        // A split file whose next piece is not where it must be.
        if (split_->active && (list.empty() || !list.front().Continues()) && !IsCancelled())
            FailSplit("the file's next piece is not at the start of " + volume_, E_BADHEADER);
        std::uint64_t total = 0;
        for (const auto& h : list) total += h.UnpackSize;
        SetRunTotal(total);
        for (const auto& h : list) {
            if (IsCancelled()) break;
            ProcessEntry(h);
            CallPump();
        }
        if (IsCancelled() || !whole || !goesOn) break;

        std::string next = arj::NextVolumeName(volume_);
        if (!NextVolumeStep(next, index + 1)) break;
        std::unique_ptr<TFileStream32> s = OpenArchiveFile(next);
        if (!s) {
            DoError(next, std::strerror(errno), E_OPEN);
            break;
        }
        s->CancelFlag = CancelFlag();
        ReplaceArchive(std::move(s));
        volume_ = next;
        VolumeName = next;
        start = 0;
    }
    if (split_->active) {
        if (IsCancelled())
            FailSplit("", 0);
        else
            FailSplit("the rest of the file is in a volume that was not read", E_FILENOTFOUND);
    }
}

bool TUnARJ::CheckCRC(std::uint32_t storedCrc) {
    return !IsCancelled() && decodedWhole_ && produced_ == expected_ && pieceCrc_ == storedCrc;
}

std::size_t TUnARJ::Pull(std::uint8_t* buf, std::size_t max) {
    const std::size_t want = remaining_ < max ? static_cast<std::size_t>(remaining_) : max;
    const std::size_t got = ReadArchiveAt(buf, want, readPos_, inputShort_);
    remaining_ -= got;
    return got;
}

int TUnARJ::DecodePiece(const arj::Header& h, const std::string& password, bool emit) {
    readPos_ = h.DataPos;
    remaining_ = h.PackSize;
    inputShort_ = false;
    pieceCrc_ = 0;
    produced_ = 0;
    expected_ = h.UnpackSize;
    decodedWhole_ = false;
    const std::atomic<bool>* cancel = CancelFlag();
    std::optional<TArjGarble> garble;
    if (h.Garbled()) garble.emplace(password, h.PasswordModifier);

    TSinkFn sink = [this, emit](const std::uint8_t* p, std::size_t n) { return !emit || Emit(p, n); };
    // Deciphered here for methods 0 and 4; the block decoder asks its hook.
    TPullFn pullDirect = [this, &garble](std::uint8_t* b, std::size_t m) {
        const std::size_t n = Pull(b, m);
        if (garble) garble->Apply(b, n);
        return n;
    };
    int rc = codec::kOk;
    switch (h.Method) {
        case 0: {
            auto& buf = dec_->copyBuf;
            if (buf.size() < kCopyBlock) buf.resize(kCopyBlock);
            // Stored data are as long as the file: what the header's packed
            // size does not cover is missing.
            std::uint64_t left = std::min<std::uint64_t>(h.UnpackSize, h.PackSize);
            std::uint32_t crc = 0;
            while (left > 0) {
                const std::size_t n =
                    pullDirect(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
                if (n == 0) break;
                left -= n;
                crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buf.data(), n));
                produced_ += n;
                if (!sink(buf.data(), n)) {
                    rc = IsCancelled() ? codec::kCancelled : codec::kWrite;
                    break;
                }
            }
            pieceCrc_ = crc;
            if (rc == codec::kOk && left > 0) rc = codec::kUnexpectedEof;
            break;
        }
        case 1:
        case 2:
        case 3: {
            TPullFn pull = [this](std::uint8_t* b, std::size_t m) { return Pull(b, m); };
            if (garble)
                rc = dec_->block.Decode(kLzhArjGarbled, pull, sink, h.UnpackSize, cancel, garble->Hook());
            else
                rc = dec_->block.Decode(kLzhArj, pull, sink, h.UnpackSize, cancel);
            pieceCrc_ = dec_->block.Crc();
            produced_ = dec_->block.TotalOut();
            break;
        }
        case 4:
            rc = dec_->fastest.Decode(pullDirect, sink, h.UnpackSize, cancel);
            pieceCrc_ = dec_->fastest.Crc();
            produced_ = dec_->fastest.TotalOut();
            break;
        default:
            rc = E_UNKNOWNTYPE;
            break;
    }
    if (rc == codec::kOk && IsCancelled()) rc = codec::kCancelled;
    decodedWhole_ = rc == codec::kOk;
    return rc;
}

void TUnARJ::ReportDecodeError(const std::string& name, int rc) {
    if (rc == codec::kOk || rc == codec::kCancelled || rc == codec::kWrite || IsCancelled()) return;
    if (rc == codec::kUnexpectedEof && inputShort_)
        DoError(name, "the entry's data end early", E_UNEXPECTEDEOF);
    else
        DoError(name, "", rc);
}

int TUnARJ::DecodeGarbled(const arj::Header& h, const TEntryMeta& meta, std::string& password, bool firstPiece) {
    // Outputs that can simply be opened again take the password's test
    // run; the others (and a piece that continues what is written) get a
    // run that only checks, before the real one.
    const bool reopen = firstPiece && (Target() == otFile || Target() == otTest);
    std::vector<std::string> known;
    if (!Password.empty()) known.push_back(Password);
    for (const auto& p : Passwords)
        if (!p.empty() && std::find(known.begin(), known.end(), p) == known.end()) known.push_back(p);
    std::size_t nextKnown = 0;
    int asked = 0;
    bool outputUsed = false;
    for (;;) {
        if (IsCancelled()) return codec::kCancelled;
        std::string pw;
        bool fromUser = false;
        if (nextKnown < known.size()) {
            pw = known[nextKnown++];
        } else {
            if (passwordFailed_) {
                DoError(h.Name, "", E_PASSWORDFAILED);
                return E_PASSWORDFAILED;
            }
            if (!OnGetPassword) {
                DoError(h.Name, "OnGetPassword", E_REQUIREDEVENT);
                return E_REQUIREDEVENT;
            }
            if (asked >= attempts_) {
                passwordFailed_ = true;
                DoError(h.Name, "", E_PASSWORDFAILED);
                return E_PASSWORDFAILED;
            }
            bool tryAgain = true;
            ++asked;
            CallPaused(OnGetPassword, h.Name, Password, tryAgain);
            if (IsCancelled()) return codec::kCancelled;
            if (!tryAgain) {
                DoError(h.Name, std::string(ErrorText(E_USERCANCEL)), E_INVALIDPASSWORD);
                return E_INVALIDPASSWORD;
            }
            pw = Password;
            fromUser = true;
        }
        auto refused = [&]() {
            if (!fromUser) return;
            // The refused password is a secret: it is never part of a message.
            DoError(h.Name, "", E_INVALIDPASSWORD);
            Password.clear();
        };
        if (pw.empty()) {
            refused();
            continue;
        }
        if (reopen) {
            if (outputUsed) {
                // The last try's output goes; the file starts again.
                AbandonOutput();
                if (!OpenOutput(meta)) return E_OPEN;
            }
            outputUsed = true;
            const int rc = DecodePiece(h, pw, true);
            if (rc == codec::kCancelled || rc == codec::kWrite || IsCancelled()) return rc;
            if (!CheckCRC(h.Crc)) {
                refused();
                continue;
            }
        } else {
            const int trial = DecodePiece(h, pw, false);
            if (trial == codec::kCancelled || IsCancelled()) return codec::kCancelled;
            if (!CheckCRC(h.Crc)) {
                refused();
                continue;
            }
            const int rc = DecodePiece(h, pw, true);
            if (rc != codec::kOk) return rc;
        }
        password = pw;
        Password = pw;
        if (std::find(Passwords.begin(), Passwords.end(), pw) == Passwords.end()) Passwords.insert(Passwords.begin(), pw);
        return codec::kOk;
    }
}

void TUnARJ::ProcessEntry(const arj::Header& h) {
    if (h.Continues()) {
        ContinueSplit(h);
        return;
    }
    FillArjRecord(*this, h, h.PackSize, h.UnpackSize, false);
    VolumeName = volume_;
    const bool isDir = h.IsDir();
    const TEntryMeta meta = MetaOf(h);
    // A file that will not be written: its pieces in later volumes are left
    // alone too (the scan keeps only the pieces of an open split).
    if (!isDir && !h.IsFile()) {
        DoError(h.Name, "file type " + std::to_string(h.Type), E_UNKNOWNTYPE);
        SkipProgress(h.UnpackSize);
        return;
    }
    if (!BeginEntry(h.Name, isDir, h.UnpackSize, h.Crc)) return;
    if (!OpenOutput(meta)) {
        EndEntry(h.Crc, true, false);
        return;
    }

    std::string password;
    int rc;
    // An empty file has nothing to decipher (and nothing to check a
    // password with).
    if (h.Garbled() && h.UnpackSize > 0) {
        rc = DecodeGarbled(h, meta, password, true);
        if (rc == E_OPEN) {
            EndEntry(h.Crc, true, false);
            return;
        }
        // Refused passwords and decoder stops of a garbled entry were
        // reported (or are what a wrong password does).
    } else {
        rc = DecodePiece(h, password, true);
        ReportDecodeError(FileName, rc);
    }
    if (rc != codec::kOk) {
        AbandonOutput();
        EndEntry(h.Crc, true, false);
        return;
    }
    if (h.GoesOn()) {
        if (!CheckCRC(h.Crc)) {
            // The first piece is bad: the file fails here.
            AbandonOutput();
            EndEntry(h.Crc);
            return;
        }
        split_->active = true;
        split_->name = h.Name;
        split_->fileName = FileName;
        split_->meta = meta;
        split_->written = h.UnpackSize;
        split_->password = password;
        return;
    }
    CloseOutput(meta);
    EndEntry(h.Crc);
}

void TUnARJ::ContinueSplit(const arj::Header& h) {
    Split& s = *split_;
    if (!s.active || h.Name != s.name) return;
    FileName = s.fileName;
    if (h.HasPiecePos && h.PiecePos != s.written) {
        FailSplit("the piece in " + volume_ + " does not continue where the last one ended", E_BADHEADER);
        return;
    }
    if (h.Garbled() && s.password.empty() && h.UnpackSize > 0) {
        // The first piece needed no password (it was empty): this one does.
        std::string password;
        const int rc = DecodeGarbled(h, s.meta, password, false);
        if (rc != codec::kOk) {
            FailSplit("", 0);
            return;
        }
        s.password = password;
    } else {
        const int rc = DecodePiece(h, s.password, true);
        if (rc != codec::kOk) {
            ReportDecodeError(FileName, rc);
            FailSplit("", 0);
            return;
        }
    }
    if (!CheckCRC(h.Crc)) {
        FailSplit("the piece in " + volume_ + " fails its CRC check", E_CRCERROR);
        return;
    }
    s.written += h.UnpackSize;
    if (h.GoesOn()) return;
    s.active = false;
    CloseOutput(s.meta);
    EndEntry(h.Crc);
}

void TUnARJ::FailSplit(const std::string& reason, int code) {
    Split& s = *split_;
    if (!s.active) return;
    FileName = s.fileName;
    if (code != 0 && !IsCancelled()) DoError(s.fileName, reason, code);
    s.active = false;
    AbandonOutput();
    EndEntry(0, true, false);
}

}  // namespace kv
