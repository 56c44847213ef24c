/*
 * Lists and extracts one file stored as UU, XX or base64 text, which may be spread over numbered
 * volumes. Both paths find the begin line with ScanHeader, take the first nonblank data line, pick
 * the encoding from the header or from that line, and run DecodeSection. The listing reader
 * decodes the whole body only to count bytes and compute a CRC-32 for the single entry it reports.
 * Extraction writes the bytes through Emit. When a section runs out without an end line, it opens
 * the next volume by name, checks that volume's header and carries on. A mode of 999 makes every
 * volume a separate output file.
 */
#include "formats/uue/uudecode.h"

#include <sys/stat.h>

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/wildcard.h"
#include "engine/ziptv.h"
#include "formats/uue/uu_codec.h"

namespace kv {

namespace {

using uue::Encoding;
using uue::LineResult;

// The process's umask, read without changing it (umask() would, for a
// moment, for every thread).
mode_t ProcessUmask() {
    // Read once, on first use, and kept; it falls back to 022 when no Umask line is found.
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
        return static_cast<mode_t>(022);
    }();
    return mask;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty line also counts as blank.
bool Blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The first line of the data after the begin line (blank lines skipped).
bool FirstDataLine(uue::TLineReader& in, std::string_view& line, bool& continued) {
    // A continued piece counts as data even when it is blank, because it belongs to a long line.
    while (in.Next(line)) {
        continued = in.Continued();
        if (continued || !Blank(line)) return true;
    }
    return false;
}

Encoding EncodingOf(const uue::THeader& h, bool haveLine, std::string_view line) {
    // The begin line alone decides base64, and a table forces the UU line form. Otherwise the
    // first data line picks UU or XX, and UU stands when there is no data line.
    if (h.Base64) return Encoding::Base64;
    if (!h.Alphabet.empty()) return Encoding::UU;  // a table: its own alphabet, UU line form
    return haveLine ? uue::GuessEncoding(line) : Encoding::UU;
}

const char* MethodNameOf(Encoding e) {
    return e == Encoding::UU ? "UUE" : e == Encoding::XX ? "XXE" : "Base64";
}

class TUueHeaderReader : public THeaderReader {
public:
    // Sets one header at offset 0 with length 1; a file of size 0 is not listed.
    bool SetUp(TListContext& ctx) override {
        ctx.NextHeader = 0;
        ctx.HeaderLength = 1;
        return ctx.FileSize > 0;
    }

    bool Process(TListContext& ctx, const std::uint8_t*) override {
        TZipTV& r = ctx.Reader;
        std::int64_t pos = 0;
        // Feeds the line reader from the listing window, clamped to the file size; a miss in the
        // window ends the input.
        uue::TLineReader in([&](std::uint8_t* buf, std::size_t n) -> std::size_t {
            const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(n, ctx.FileSize - pos));
            if (len == 0) return 0;
            const std::uint8_t* p = ctx.Window.Get(pos, len);
            if (!p) return 0;
            std::memcpy(buf, p, len);
            pos += static_cast<std::int64_t>(len);
            return len;
        });
        ctx.NextHeader = ctx.FileSize;  // one entry, whatever follows
        // Scans up to 100 lines, or further when ArchiveStart says the begin line lies beyond
        // them.
        const uue::THeader h = uue::ScanHeader(in, 100, r.ArchiveStart);
        if (!h.Found) return false;
        std::string_view line;
        bool continued = false;
        const bool have = FirstDataLine(in, line, continued);
        const Encoding enc = EncodingOf(h, have, line);
        std::uint32_t crc = 0;
        std::uint64_t bytes = 0;
        if (have) {
            uue::TLineDecoder dec(enc, h.Alphabet);
            // The body is decoded only to count the bytes and run a CRC-32 over them. A cancel
            // stops the decoding, and the partial counts are kept.
            const auto result = uue::DecodeSection(in, dec, line, continued, [&](const std::uint8_t* d, std::size_t n) {
                crc = libdeflate_crc32(crc, d, n);
                bytes += n;
                return !r.IsCancelled();
            });
            (void)result;
        }
        r.FileName = h.Name;
        if (r.OnReadFile) r.OnReadFile(&r, r.FileName);
        r.DosFileDate = r.ArchiveFileDate;
        r.FileDate = r.DosDateToDateTime(r.ArchiveFileDate);
        r.PackSize = static_cast<std::uint64_t>(ctx.FileSize);
        // A size line takes precedence over the decoded count.
        r.UnpackSize = h.Size >= 0 ? static_cast<std::uint64_t>(h.Size) : bytes;
        r.Ratio = RatioOf(r.UnpackSize, r.PackSize);
        r.CRC = crc;
        r.MethodName = MethodNameOf(enc);
        r.MethodCode = 0;
        r.ExternalAttr = faArchive;
        r.Encrypted = false;
        r.FileComment.clear();
        // The entry is reported at the offset of the begin line.
        r.ReportEntry(h.BeginOffset, false);
        return false;
    }
};

}  // namespace

// Splits off the folder and the extension (a leading dot is not an extension), then places the
// number in one of three ways. nvChangeExt cuts the extension to make room: "a.uue" with 2 gives
// "a.uu2", and with 12 gives "a.u12". Long names cut the stem to 8 characters minus the digits:
// "archive.uue" with 12 gives "archiv12.uue". Otherwise the stem loses as many trailing characters
// as the number has digits: "data.uue" with 3 gives "dat3.uue".
std::string UuVolumeName(const std::string& path, int number, TNextVolumeName how, bool longNames) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const bool hasExt = dot != std::string::npos && dot > 0;
    const std::string stem = hasExt ? name.substr(0, dot) : name;
    const std::string ext = hasExt ? name.substr(dot) : std::string();
    const std::string digits = std::to_string(number);
    if (how == nvChangeExt) {
        const std::string e = ext.empty() ? std::string(".") : ext;
        const std::size_t keep = std::max<std::size_t>(1, 4 > digits.size() ? 4 - digits.size() : 1);
        return folder + stem + e.substr(0, std::min(keep, e.size())) + digits;
    }
    if (longNames) {
        const std::size_t keep = digits.size() < 8 ? 8 - digits.size() : 0;
        return folder + stem.substr(0, std::min(keep, stem.size())) + digits + ext;
    }
    const std::size_t keep = stem.size() > digits.size() ? stem.size() - digits.size() : 0;
    return folder + stem.substr(0, keep) + digits + ext;
}

std::unique_ptr<THeaderReader> MakeUueHeaderReader(TArcType) { return std::make_unique<TUueHeaderReader>(); }

// --- TUUDecode -------------------------------------------------------------------

TUUDecode::TUUDecode() = default;
TUUDecode::~TUUDecode() = default;

// Values outside 0 to 10 are clamped; the first volume after this one is numbered this value plus
// one.
void TUUDecode::SetVolumeStartNum(int n) { volumeStartNum_ = std::clamp(n, 0, 10); }

// One extraction: the open volume, its line reader and the output entry.
struct TUUDecode::Run {
    TUUDecode& d;
    std::unique_ptr<uue::TLineReader> in;
    std::unique_ptr<uue::TLineDecoder> dec;
    TEntryMeta meta;
    bool open = false;  // an output entry is being written
    // Holds the permission bits from the begin line, or -1 for none (a ZIP set, or a mode that is
    // not octal).
    int mode = -1;

    explicit Run(TUUDecode& owner) : d(owner) {}

    // Rewinds the stream and reads it through a new line reader. The reader holds s by reference,
    // so s must outlive it.
    void Attach(TStream32& s) {
        s.Seek(0, SeekOrigin::Begin);
        in = std::make_unique<uue::TLineReader>([&s](std::uint8_t* b, std::size_t n) {
            const std::int64_t got = s.Read(b, static_cast<std::int64_t>(n));
            return got > 0 ? static_cast<std::size_t>(got) : std::size_t{0};
        });
    }

    // Starts the output of a stored name; false when it is refused, skipped
    // or cannot be created (reported).
    bool Begin(const std::string& stored) {
        // The name is checked first, then whether the entry is wanted; only the name check reports
        // its own error here.
        if (!d.BuildFileName(stored)) {
            d.DoError(stored, "", E_INVALIDNAME);
            return false;
        }
        if (!d.DecideEntry(false)) return false;
        meta = TEntryMeta{};
        meta.StoredName = stored;
        meta.DosDate = d.ArchiveFileDate;
        meta.MadeOnUnix = mode >= 0;
        meta.ExternalAttr = faArchive;
        // Mode bits go into the high 16 bits of ExternalAttr after the umask is applied: 0666 with
        // umask 022 becomes 0644.
        if (mode >= 0) meta.ExternalAttr |= static_cast<std::uint32_t>(mode & 0777 & ~ProcessUmask()) << 16;
        if (!d.OpenOutput(meta)) {
            // A failed open still ends the entry through EndEntry, with CRC 0.
            d.EndEntry(0, true, false);
            return false;
        }
        open = true;
        return true;
    }

    void Succeed() {
        // The output is closed before the entry is ended with the run's CRC.
        d.CloseOutput(meta);
        open = false;
        d.EndEntry(d.RunCrc());
    }

    // A failed entry leaves no file behind that could pass for the whole
    // (the driver drops its output and brings back what it replaced).
    void Fail() {
        // Does nothing when no output is open, so it can safely follow a Begin that returned
        // false.
        if (!open) return;
        d.AbandonOutput();
        open = false;
        d.EndEntry(d.RunCrc(), true, false);
    }
};

void TUUDecode::ExtractArchive() {
    // Only UUE archives are handled here.
    if (arcType_ != atUUE) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return;
    }
    TEntrySelector selector(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector.SelectsNothing()) return;

    Run run(*this);
    run.Attach(*Archive());
    // MaxHeaderLines limits the first scan, unless ArchiveStart points further into the file.
    uue::THeader h = uue::ScanHeader(*run.in, MaxHeaderLines, ArchiveStart);
    if (!h.Found) {
        DoError(ArchiveFile(), "", E_HEADERNOTFOUND);
        return;
    }
    std::string_view line;
    bool continued = false;
    bool have = FirstDataLine(*run.in, line, continued);
    const Encoding enc = EncodingOf(h, have, line);
    Algorithm = enc == Encoding::UU ? uudecode : enc == Encoding::XX ? xxdecode : base64decode;
    run.dec = std::make_unique<uue::TLineDecoder>(enc, h.Alphabet);
    // A full data line of the encoding starts with this character; one
    // before the begin line of a later volume means the volume lost it.
    const char fullLead = enc == Encoding::Base64 ? 0
                          : !h.Alphabet.empty()   ? h.Alphabet[45]
                                                  : uue::AlphabetOf(enc)[45];
    // Mode 999 marks a ZIP volume set: no permissions are applied, no size check is made, and each
    // volume becomes its own file.
    const bool zipSet = h.Mode == "999";
    run.mode = zipSet ? -1 : uue::ParseMode(h.Mode);

    if (!selector.Select(h.Name, [this](const std::string& n) {
            if (OnExcludeFile) OnExcludeFile(this, n);
        }))
        return;
    NumFiles = 1;
    // Estimates the output as three bytes for every four input bytes of this volume.
    SetRunTotal(static_cast<std::uint64_t>(FileSize) / 4 * 3);
    if (!run.Begin(h.Name)) return;

    const std::int64_t expectedSize = zipSet ? -1 : h.Size;
    std::uint64_t written = 0;
    // volume is raised before each next name is built, so the first follow-up volume is number
    // volumeStartNum_+1.
    int volume = volumeStartNum_;
    for (;;) {
        uue::TSectionResult r;
        // have is false when a volume has no data line after its begin line; the default result,
        // Over, then moves on to the next volume.
        if (have) {
            r = uue::DecodeSection(*run.in, *run.dec, line, continued,
                                   [this](const std::uint8_t* p, std::size_t n) { return Emit(p, n); });
        }
        written += r.Bytes;
        if (r.Stopped || IsCancelled()) {
            run.Fail();
            return;
        }
        if (r.Stop == LineResult::Bad) {
            DoError(FileName, "line " + std::to_string(r.BadLine) + " of " + VolumeName, 25177);
            run.Fail();
            return;
        }
        if (r.Stop == LineResult::End) {
            // A size line that disagrees with the decoded total fails the entry even though the
            // end line was reached.
            if (expectedSize >= 0 && static_cast<std::uint64_t>(expectedSize) != written) {
                DoError(FileName, "size " + std::to_string(expectedSize) + ", decoded " + std::to_string(written),
                        E_CRCERROR);
                run.Fail();
                return;
            }
            run.Succeed();
            return;
        }

        // The data go on in the next volume, if there is one.
        ++volume;
        std::string next = UuVolumeName(ArchiveFile(), volume, NextVolumeName, VolumeLongFilenames);
        // Volume numbers stop at 999. While the file is missing, OnNextVolume is asked again after
        // each answer, until the file appears, the handler cancels or extraction is cancelled.
        bool exists = volume <= 999 && IsFile(next);
        while (!exists && volume <= 999 && OnNextVolume && !IsCancelled()) {
            bool cancel = false;
            CallPaused(OnNextVolume, next, volume, false, cancel);
            exists = IsFile(next);
            if (cancel) break;
        }
        if (!exists) {
            DoError(FileName, VolumeName, 25178);
            run.Fail();
            return;
        }
        auto stream = OpenArchiveFile(next);
        if (!stream) {
            DoError(next, std::to_string(volume), E_OPEN);
            run.Fail();
            return;
        }
        stream->CancelFlag = CancelFlag();
        // The old stream is replaced before Attach builds a reader over the new one, and the old
        // reader is dropped without being read again.
        ReplaceArchive(std::move(stream));
        VolumeName = next;
        ++VolumeCounter;
        run.Attach(*Archive());
        // Later volumes are scanned with no minimum offset and with fullLead, so a full data line
        // before the begin line is reported as a volume that lost its start.
        h = uue::ScanHeader(*run.in, MaxHeaderLines, -1, fullLead);
        if (h.DataBeforeBegin) {
            DoError(next, "line starting with " + std::to_string(h.DataBeforeBegin) + " found before \"begin\"", 25241);
            run.Fail();
            return;
        }
        if (!h.Found) {
            DoError(next, "", E_HEADERNOTFOUND);
            run.Fail();
            return;
        }
        have = FirstDataLine(*run.in, line, continued);
        if (zipSet) {
            // Each volume of a ZIP set is a file of its own.
            run.Succeed();
            // The size count starts again for each file.
            written = 0;
            if (!run.Begin(h.Name)) return;
            ++NumFiles;
        }
    }
}

}  // namespace kv
