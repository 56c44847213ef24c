// TMakeCab: writes cabinets through the cabinet layer, on the writer driver
// (scan, selection, the temporary archive and its atomic commit).
//
// A cabinet is always written whole: an update decodes the files it keeps
// from the old cabinet and writes them again with the new ones. Stored and
// MSZIP folders are written; LZX and Quantum requests are written as MSZIP
// (the compression code is still worked out and passed, see
// CompressionCode), and entries name the method they really got.
//
// Errors: 25261 the layer is missing (nothing is touched); 25244 deleting
// from a cabinet; 25299 a file of 2 GiB or more, or a cabinet that would
// pass 2 147 483 647 bytes (the old cabinet is left as it was); 25235 a
// source that cannot be opened; 25160 a full disk; 25140 a kept file that
// does not decode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/compress.h"
#include "formats/cab/cab_file_handler.h"
#include "formats/cab/cabinet_layer.h"

namespace kv {

enum TCompressionType : std::uint8_t { ctStore, ctMsZip, ctLzx };

class TCabInterface : public TCompBase {
public:
    TCabInterface();
    // Compression settings with their ranges (values outside are clamped).
    int LzxLevel() const { return lzxLevel_; }
    void SetLzxLevel(int v);
    TCompressionType QuantumType = ctMsZip;
    int QuantumLevel() const { return quantumLevel_; }
    void SetQuantumLevel(int v);
    int QuantumMemory() const { return quantumMemory_; }
    void SetQuantumMemory(int v);
    bool FailOnIncompressible = true;
    // Deflate level of MSZIP blocks, 1 (fast) .. 9 (small).
    int MszipLevel = 6;

    // Asked when a cabinet is full. The layer writes one cabinet of at most
    // 2 147 483 647 bytes and never continues a set, so this is not raised
    // today; it is kept for the set writer.
    std::function<void(TDuvAvimon* Sender, cabinet::CCAB& CabParameters, std::string& NewCabFileName,
                       std::uint32_t PreviousCabEstimatedSize, bool& AbortCreation)>
        OnGetNextCabinet;

    // The 16-bit code passed for each file under the current settings.
    std::uint16_t CompressionCode() const;

private:
    int lzxLevel_ = 21;
    int quantumLevel_ = 7;
    int quantumMemory_ = 21;
};

class TMakeCab : public TCabInterface {
public:
    TMakeCab();
    ~TMakeCab() override;

protected:
    bool CanRun() override;
    bool ReadDirectory(TStream32& in) override;
    void CopyEntry(TStream32& in, TCompItem& item) override;
    void CopyEntryWithNewName(TStream32& in, TCompItem& item) override;
    bool CompressFile(TCompItem& item) override;
    void WriteCentralDirectory() override;
    void WriteEmptyArchive() override;
    bool FormatAccepts(TArcType t) const override { return t == atCab; }

private:
    friend class TCabOutSink;
    static cabinet::Handle OpenCb(const char* name, int oflag, int pmode, int* err, void* pv);
    static std::uint32_t ReadCb(cabinet::Handle hf, void* mem, std::uint32_t cb, int* err, void* pv);
    static std::uint32_t WriteCb(cabinet::Handle hf, const void* mem, std::uint32_t cb, int* err, void* pv);
    static int CloseCb(cabinet::Handle hf, int* err, void* pv);
    static long SeekCb(cabinet::Handle hf, long dist, int type, int* err, void* pv);
    static int DeleteCb(const char* name, int* err, void* pv);
    static bool TempFileCb(char* name, int cb, void* pv);
    static int FilePlacedCb(cabinet::CCAB*, const char*, long, bool, void*);
    static long StatusCb(unsigned type, std::uint32_t, std::uint32_t, void*);
    static bool NextCabinetCb(cabinet::CCAB* ccab, std::uint32_t prevSize, void* pv);
    static cabinet::Handle OpenInfoCb(const char* name, std::uint16_t* date, std::uint16_t* time,
                                      std::uint16_t* attribs, int* err, void* pv);

    bool StartLayer();
    void EndLayer();
    // Adds one file (a new one, or a kept one from keptData_); false after
    // reporting why. A limit of the format ends the run (25299).
    bool AddToCabinet(TCompItem& item, const std::string& source);
    void DecodeKept(TStream32& in);
    std::string StoredCabName(const std::string& storedName) const;
    void CheckLimits();

    TStreamCabinetFileHandler handles_;
    cabinet::HFCI fci_ = nullptr;
    cabinet::ERF erf_;
    cabinet::CCAB ccab_;
    std::uint16_t code_ = 0;
    bool limitsChecked_ = false;
    TCompItem* current_ = nullptr;
    std::int64_t currentDone_ = 0;
    int lastWriteErr_ = 0;
    int tempCounter_ = 0;
    std::vector<std::string> tempNames_;

    // The old cabinet's files, decoded once for every kept entry.
    std::string oldArchive_;
    bool keptDecoded_ = false;
    struct Kept {
        std::int64_t offset = 0;
        std::uint64_t length = 0;
        bool ok = false;
        std::uint16_t date = 0, time = 0, attribs = 0;
    };
    std::vector<Kept> kept_;
    std::unique_ptr<TStream32> keptData_;
};

}  // namespace kv
