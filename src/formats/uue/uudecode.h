// TUUDecode: the extractor of UU, XX and base64 encoded files (atUUE), and
// the listing of such a file as one entry.
//
// A run scans the header lines for "begin" (or "begin-base64"), "size",
// "table" and "charmap", tells the encoding from the begin line and the
// first data line, and decodes the data lines into one output named by the
// begin line (through the driver and its output gate: the name is outside
// input). When the input ends without "end" the next volume is looked for
// by the volume-name rule and decoding goes on in it; the data of a ZIP
// volume set (mode 999) go to one output file per volume, each named by its
// own begin line. The begin line's mode (masked with 0777 and the umask)
// becomes the file's permissions.
//
// Errors: 25244 not an encoded file; 25259 no begin line; 25245 a name the
// gate refuses; 25235 the output or a volume cannot be opened; 25177 a
// malformed data line; 25241 a data line before the begin line of a
// continuation volume; 25178 the data end without "end" and no next volume;
// 25151 a decoded size that differs from the "size" line. A failed entry
// leaves no output (the driver's rule).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/enums.h"
#include "engine/extract.h"

namespace kv {

class THeaderReader;

enum TUUAlgorithm : std::uint8_t { uudecode, xxdecode, base64decode };

class TUUDecode : public TUnBase {
public:
    TUUDecode();
    ~TUUDecode() override;

    // Set by detection during a run.
    TUUAlgorithm Algorithm = uudecode;
    int MaxHeaderLines = 100;
    TNextVolumeName NextVolumeName = nvChangeExt;
    bool VolumeLongFilenames = false;
    int VolumeStartNum() const { return volumeStartNum_; }
    // Clamped to 0..10.
    void SetVolumeStartNum(int n);

protected:
    void ExtractArchive() override;

private:
    struct Run;
    int volumeStartNum_ = 0;
};

// Name of volume `number` (1 to 999) of an encoded set whose first volume is
// `path`: nvChangeExt keeps the dot and the first 4 - digits characters of
// the extension ("x.uue": x.uu1, x.u12, x.123); nvChangeFilename replaces the
// last characters of the name before the extension by the number, or with
// longNames cuts the name to 8 - digits characters and appends it.
std::string UuVolumeName(const std::string& path, int number, TNextVolumeName how, bool longNames);

// The listing of an encoded file: one entry, the name of its begin line,
// the decoded size (or the "size" line's) and the CRC-32 of the data.
std::unique_ptr<THeaderReader> MakeUueHeaderReader(TArcType type);

}  // namespace kv
