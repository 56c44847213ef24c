// The compression context: stored and MSZIP folders.
//
// Data blocks are compressed as files are added and kept in one temporary
// file; the flush writes the header, the folder and file tables and then
// the blocks, so the cabinet itself is written front to back in one go.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/cab/cab_format.h"
#include "formats/cab/cabinet_layer.h"

namespace kv::cabinet {

// Holds the callbacks and the CCAB copied at creation, the folder and file tables built by
// FCIAddFile, and the temporary file that collects finished blocks. It also holds the block buffer
// and the deflate state used by EmitBlock. Each FCIFlushCabinet writes one cabinet and then resets
// the tables and the data file for the next.
struct FciContext {
    ERF* erf;
    PFNFCIFILEPLACED filePlaced;
    PFNFCIALLOC alloc;
    PFNFCIFREE free;
    PFNFCIOPEN open;
    PFNFCIREAD read;
    PFNFCIWRITE write;
    PFNFCICLOSE close;
    PFNFCISEEK seek;
    PFNFCIDELETE del;
    PFNFCIGETTEMPFILE tempFile;
    CCAB ccab;
    void* pv;

    struct FolderRec {
        // dataStart is an offset in the temporary file; at flush, adding the size of the tables in
        // front of the data turns it into a cabinet offset.
        std::uint64_t dataStart = 0;     // in the data file
        std::uint64_t dataBytes = 0;
        std::uint32_t blocks = 0;
        std::uint16_t type = cab::kCompNone;
        // uncompressed sums the sizes of the files added so far and becomes each new file's
        // FolderOffset.
        std::uint64_t uncompressed = 0;
    };
    struct FileRec {
        std::uint32_t size = 0, offset = 0;
        std::uint16_t folder = 0, date = 0, time = 0, attribs = 0;
        std::string name;
    };
    std::vector<FolderRec> folders;
    std::vector<FileRec> files;
    // folderOpen is true while the last folder still takes blocks; CloseFolder clears it, and the
    // next FCIAddFile opens a new folder.
    bool folderOpen = false;
    std::uint64_t fileTableBytes = 0;

    Handle dataHf = kBadHandle;
    std::string dataName;
    std::uint64_t dataBytes = 0;

    std::vector<std::uint8_t> block;  // uncompressed bytes of the block being filled
    // Only EmitBlock resets fill, so one block can hold the end of one file and the start of the
    // next in the same folder.
    std::size_t fill = 0;
    std::vector<std::uint8_t> packed;
    // zlib, not libdeflate: cabextract and our own decoder refused some
    // blocks libdeflate wrote for real binaries; zlib's are taken by all.
    z_stream zs{};
    bool zsReady = false;

    // Fills the caller's ERF when one was given and always returns false, so callers can return
    // its result directly.
    bool Fail(int oper, int type = 0) {
        if (erf) {
            erf->erfOper = oper;
            erf->erfType = type;
            erf->fError = true;
        }
        return false;
    }

    std::uint64_t Estimated() const {
        // One extra folder record is counted when none is open, since the next file will open one.
        // The pending block is guessed as fill plus an eighth, plus a header and 64 bytes, so a
        // full 32768-byte block counts as 36936.
        return cab::kHeaderSize + cab::kFolderSize * (folders.size() + (folderOpen ? 0 : 1)) + fileTableBytes +
               dataBytes + (fill ? fill + fill / 8 + cab::kDataHeaderSize + 64 : 0);
    }

    bool EnsureDataFile() {
        if (dataHf != kBadHandle) return true;
        char name[kNameBuffer] = {};
        if (!tempFile || !tempFile(name, sizeof name, pv) || !name[0]) return Fail(FCIERR_TEMP_FILE);
        int err = 0;
        // The exclusive create fails if the name already exists, so an existing file is not
        // overwritten.
        dataHf = open(name, kOpenReadWrite | kOpenCreate | kOpenExclusive | kOpenBinary, 0600, &err, pv);
        if (dataHf == kBadHandle) return Fail(FCIERR_TEMP_FILE, err);
        dataName = name;
        dataBytes = 0;
        return true;
    }

    void DropDataFile() {
        int err = 0;
        if (dataHf != kBadHandle) close(dataHf, &err, pv);
        dataHf = kBadHandle;
        if (!dataName.empty() && del) del(dataName.c_str(), &err, pv);
        dataName.clear();
        dataBytes = 0;
    }

    bool EmitBlock(PFNFCISTATUS status) {
        FolderRec& f = folders.back();
        const std::uint8_t* payload = block.data();
        std::size_t payloadLen = fill;
        if (f.type == cab::kCompMsZip) {
            if (!zsReady) {
                // Deflate is set up once with the level clamped to 1..9 and is reset for each
                // later block; -MAX_WBITS selects raw Deflate without a zlib header.
                const int level = ccab.mszipLevel < 1 ? 1 : ccab.mszipLevel > 9 ? 9 : ccab.mszipLevel;
                if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                    return Fail(FCIERR_ALLOC_FAIL);
                zsReady = true;
            } else if (deflateReset(&zs) != Z_OK) {
                return Fail(FCIERR_MCI_FAIL);
            }
            // Two bytes beyond zlib's bound make room for the "CK" signature in front of the
            // compressed data.
            const std::size_t bound = deflateBound(&zs, static_cast<uLong>(fill)) + 2;
            if (packed.size() < cab::kDataHeaderSize + bound) packed.resize(cab::kDataHeaderSize + bound);
            std::uint8_t* out = packed.data() + cab::kDataHeaderSize;
            out[0] = 'C';
            out[1] = 'K';
            // Each block is a complete Deflate stream of its own, so every
            // block decodes without the ones before it.
            zs.next_in = block.data();
            zs.avail_in = static_cast<uInt>(fill);
            zs.next_out = out + 2;
            zs.avail_out = static_cast<uInt>(bound - 2);
            if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return Fail(FCIERR_MCI_FAIL);
            const std::size_t n = (bound - 2) - zs.avail_out;
            payload = out;
            payloadLen = n + 2;
        } else {
            if (packed.size() < cab::kDataHeaderSize + fill) packed.resize(cab::kDataHeaderSize + fill);
            std::memcpy(packed.data() + cab::kDataHeaderSize, block.data(), fill);
            payload = packed.data() + cab::kDataHeaderSize;
        }
        // The 8-byte data header lies in packed just before the payload: checksum at 0, compressed
        // size at 4, uncompressed size at 6. Header and payload therefore go out in one write.
        std::uint8_t* h = packed.data();
        cab::Put16(h + 4, static_cast<std::uint16_t>(payloadLen));
        cab::Put16(h + 6, static_cast<std::uint16_t>(fill));
        // The checksum covers the final payload, including "CK" for MSZIP, and both sizes.
        cab::Put32(h, cab::BlockChecksum(payload, static_cast<std::uint16_t>(payloadLen), static_cast<std::uint16_t>(fill)));
        const std::uint32_t total = static_cast<std::uint32_t>(cab::kDataHeaderSize + payloadLen);
        int err = 0;
        if (write(dataHf, h, total, &err, pv) != total) return Fail(FCIERR_TEMP_FILE, err);
        dataBytes += total;
        f.dataBytes += total;
        ++f.blocks;
        const std::uint32_t unpacked = static_cast<std::uint32_t>(fill);
        fill = 0;
        // A status result of -1 aborts after the block has already been written and fill cleared.
        if (status && status(statusFile, total, unpacked, pv) == -1) return Fail(FCIERR_USER_ABORT);
        return true;
    }

    bool CloseFolder(PFNFCISTATUS status) {
        if (!folderOpen) return true;
        // A partly filled block becomes the folder's last block, so only a folder's end yields a
        // block under 32768 bytes.
        if (fill && !EmitBlock(status)) return false;
        folderOpen = false;
        if (status && status(statusFolder, 0, 0, pv) == -1) return Fail(FCIERR_USER_ABORT);
        return true;
    }
};

HFCI FCICreate(ERF* perf, PFNFCIFILEPLACED filePlaced, PFNFCIALLOC alloc, PFNFCIFREE free, PFNFCIOPEN open,
               PFNFCIREAD read, PFNFCIWRITE write, PFNFCICLOSE close, PFNFCISEEK seek, PFNFCIDELETE del,
               PFNFCIGETTEMPFILE tempFile, const CCAB* ccab, void* pv) {
    if (!open || !read || !write || !close || !seek || !ccab) {
        if (perf) *perf = ERF{FCIERR_ALLOC_FAIL, 0, true};
        return nullptr;
    }
    // The CCAB is copied, so later changes to the caller's structure have no effect.
    auto* c = new (std::nothrow) FciContext{perf, filePlaced, alloc, free, open, read, write, close, seek, del,
                                            tempFile, *ccab, pv};
    if (!c) {
        if (perf) *perf = ERF{FCIERR_ALLOC_FAIL, 0, true};
        return nullptr;
    }
    c->block.resize(cab::kBlockSize);
    return c;
}

bool FCIAddFile(HFCI c, const char* source, const char* storedName, bool execute, PFNFCIGETNEXTCABINET,
                PFNFCISTATUS status, PFNFCIGETOPENINFO openInfo, std::uint16_t typeCompress) {
    if (!c || !source || !storedName || !openInfo) return false;
    const std::string name = storedName;
    // Names of 1 to 256 bytes match the limit ReadFileEntry applies when reading.
    if (name.empty() || name.size() > cab::kMaxName) return c->Fail(FCIERR_CAB_FORMAT_LIMIT);
    if (c->files.size() >= 0xFFFF) return c->Fail(FCIERR_CAB_FORMAT_LIMIT);

    std::uint16_t date = 0, time = 0, attribs = 0;
    int err = 0;
    const Handle hf = openInfo(source, &date, &time, &attribs, &err, c->pv);
    if (hf == kBadHandle) return c->Fail(FCIERR_OPEN_SRC, err);
    // Closer closes the source on every return below.
    struct Closer {
        FciContext* c;
        Handle hf;
        ~Closer() {
            int e = 0;
            c->close(hf, &e, c->pv);
        }
    } closer{c, hf};

    // The size comes from a seek to the end, after which the source is rewound.
    const long end = c->seek(hf, 0, kSeekEnd, &err, c->pv);
    if (end < 0 || c->seek(hf, 0, kSeekSet, &err, c->pv) != 0) return c->Fail(FCIERR_READ_SRC, err);
    const std::uint64_t size = static_cast<std::uint64_t>(end);
    if (size > cab::kMaxCabinetSize) return c->Fail(FCIERR_CAB_FORMAT_LIMIT);

    // Any non-zero method in the low four bits is written as MSZIP, so LZX and Quantum requests
    // produce MSZIP folders.
    const std::uint16_t type = (typeCompress & cab::kCompMask) == cab::kCompNone ? cab::kCompNone : cab::kCompMsZip;
    if (c->folderOpen) {
        const auto& f = c->folders.back();
        // A new folder starts when the method changes, when this file would push the folder past
        // 0x7FFF8000 uncompressed bytes, or when the folder's packed data has reached
        // cbFolderThresh.
        if (f.type != type || f.uncompressed + size > cab::kMaxFolderSize || f.dataBytes >= c->ccab.cbFolderThresh)
            if (!c->CloseFolder(status)) return false;
    }
    if (!c->folderOpen) {
        if (c->folders.size() >= 0xFFFF) return c->Fail(FCIERR_CAB_FORMAT_LIMIT);
        if (!c->EnsureDataFile()) return false;
        FciContext::FolderRec f;
        f.dataStart = c->dataBytes;
        f.type = type;
        c->folders.push_back(f);
        c->folderOpen = true;
    }
    FciContext::FolderRec& folder = c->folders.back();

    FciContext::FileRec rec;
    rec.offset = static_cast<std::uint32_t>(folder.uncompressed);
    rec.folder = static_cast<std::uint16_t>(c->folders.size() - 1);
    rec.date = date;
    rec.time = time;
    // The executable and UTF-8 bits from the source are cleared and then set again. The executable
    // bit comes from execute, and the UTF-8 bit is set whenever the name has a byte from 0x80 up.
    rec.attribs = static_cast<std::uint16_t>(attribs & ~(cab::kAttrExec | cab::kAttrUtf8Name));
    if (execute) rec.attribs |= cab::kAttrExec;
    for (unsigned char ch : name)
        if (ch >= 0x80) rec.attribs |= cab::kAttrUtf8Name;
    rec.name = name;

    // At most the size seen at the start: a file that grows meanwhile is
    // stored as it was; one that shrinks is stored with what was there.
    std::uint64_t left = size;
    std::uint64_t got = 0;
    while (left > 0) {
        const std::uint32_t want = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(left, cab::kBlockSize - c->fill));
        const std::uint32_t n = c->read(hf, c->block.data() + c->fill, want, &err, c->pv);
        // -1 means an error, and if err is also -1 it counts as a user abort.
        if (n == static_cast<std::uint32_t>(-1)) return c->Fail(err == -1 ? FCIERR_USER_ABORT : FCIERR_READ_SRC, err);
        if (n == 0) break;
        c->fill += n;
        got += n;
        left -= n;
        if (c->fill == cab::kBlockSize && !c->EmitBlock(status)) return false;
        // The size limit is checked after each chunk, so an oversized cabinet fails before the
        // rest of the source is read.
        if (c->Estimated() > c->ccab.cb) return c->Fail(FCIERR_CAB_FORMAT_LIMIT);
    }
    // The record keeps the bytes actually read, not the size the seek reported.
    rec.size = static_cast<std::uint32_t>(got);
    folder.uncompressed += got;
    c->fileTableBytes += cab::kFileSize + name.size() + 1;
    c->files.push_back(std::move(rec));
    if (c->Estimated() > c->ccab.cb) return c->Fail(FCIERR_CAB_FORMAT_LIMIT);
    return true;
}

bool FCIFlushFolder(HFCI c, PFNFCIGETNEXTCABINET, PFNFCISTATUS status) { return c && c->CloseFolder(status); }

bool FCIFlushCabinet(HFCI c, bool, PFNFCIGETNEXTCABINET, PFNFCISTATUS status) {
    if (!c) return false;
    if (!c->CloseFolder(status)) return false;
    // The cabinet is laid out as the header, one 8-byte record per folder, the file table, and
    // then the blocks copied from the temporary file.
    const std::uint64_t filesOffset = cab::kHeaderSize + cab::kFolderSize * c->folders.size();
    const std::uint64_t dataStart = filesOffset + c->fileTableBytes;
    const std::uint64_t total = dataStart + c->dataBytes;
    if (total > c->ccab.cb) return c->Fail(FCIERR_CAB_FORMAT_LIMIT);
    if (status) status(statusCabinet, static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(total), c->pv);

    // The vector starts zeroed, so flags, reserved fields and name terminators need no writes;
    // flags of 0 mean no reserve and no previous or next cabinet.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(dataStart));
    std::uint8_t* h = head.data();
    std::memcpy(h, "MSCF", 4);
    cab::Put32(h + 8, static_cast<std::uint32_t>(total));
    cab::Put32(h + 16, static_cast<std::uint32_t>(filesOffset));
    h[24] = 3;
    // The major version is 1, the only one ReadCabinet accepts.
    h[25] = 1;
    cab::Put16(h + 26, static_cast<std::uint16_t>(c->folders.size()));
    cab::Put16(h + 28, static_cast<std::uint16_t>(c->files.size()));
    cab::Put16(h + 32, c->ccab.setID);
    cab::Put16(h + 34, static_cast<std::uint16_t>(c->ccab.iCab));
    std::uint8_t* p = h + cab::kHeaderSize;
    for (const auto& f : c->folders) {
        cab::Put32(p, static_cast<std::uint32_t>(dataStart + f.dataStart));
        cab::Put16(p + 4, static_cast<std::uint16_t>(f.blocks));
        cab::Put16(p + 6, f.type);
        p += cab::kFolderSize;
    }
    for (const auto& f : c->files) {
        cab::Put32(p, f.size);
        cab::Put32(p + 4, f.offset);
        cab::Put16(p + 8, f.folder);
        cab::Put16(p + 10, f.date);
        cab::Put16(p + 12, f.time);
        cab::Put16(p + 14, f.attribs);
        std::memcpy(p + cab::kFileSize, f.name.data(), f.name.size());
        // Stepping one byte past the name skips the zero already in place.
        p += cab::kFileSize + f.name.size() + 1;
    }

    // The path and the name are joined with no separator added.
    const std::string target = c->ccab.szCabPath + c->ccab.szCab;
    int err = 0;
    const Handle out = c->open(target.c_str(), kOpenReadWrite | kOpenCreate | kOpenTruncate | kOpenBinary, 0644,
                               &err, c->pv);
    if (out == kBadHandle) return c->Fail(FCIERR_CAB_FILE, err);
    bool ok = c->write(out, head.data(), static_cast<std::uint32_t>(head.size()), &err, c->pv) == head.size();
    if (ok && c->dataBytes) {
        // The temporary file is rewound and copied in 1 MiB pieces, and a short read fails the
        // flush.
        ok = c->seek(c->dataHf, 0, kSeekSet, &err, c->pv) == 0;
        std::vector<std::uint8_t> buf(1 << 20);
        for (std::uint64_t left = c->dataBytes; ok && left > 0;) {
            const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, buf.size()));
            const std::uint32_t n = c->read(c->dataHf, buf.data(), want, &err, c->pv);
            if (n != want) {
                ok = false;
                break;
            }
            ok = c->write(out, buf.data(), n, &err, c->pv) == n;
            left -= n;
        }
    }
    if (c->close(out, &err, c->pv) != 0) ok = false;
    if (!ok) return c->Fail(err == -1 ? FCIERR_USER_ABORT : FCIERR_CAB_FILE, err);
    // filePlaced hears about each file only after the whole cabinet has been written.
    if (c->filePlaced)
        for (const auto& f : c->files) c->filePlaced(&c->ccab, f.name.c_str(), static_cast<long>(f.size), false, c->pv);

    // The tables are cleared and the data file dropped so the context can build another cabinet;
    // the deflate state is kept and reset on the next block.
    c->folders.clear();
    c->files.clear();
    c->fileTableBytes = 0;
    c->DropDataFile();
    return true;
}

bool FCIDestroy(HFCI c) {
    if (!c) return false;
    c->DropDataFile();
    // deflateEnd runs only if EmitBlock ever set up the stream.
    if (c->zsReady) deflateEnd(&c->zs);
    delete c;
    return true;
}

std::uint64_t FCIEstimatedSize(HFCI c) { return c ? c->Estimated() : 0; }

}  // namespace kv::cabinet
