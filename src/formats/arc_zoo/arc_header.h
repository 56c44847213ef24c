// ARC and PAK headers and the walk over them.
//
// A header (integers little-endian): 0x1A, the method (header type), the
// name in 13 bytes (zero-terminated within them), the packed size (4), the
// DOS date (2) and time (2), the CRC-16 of the data (2) and, except for
// method 1, the unpacked size (4): 29 bytes, 25 for method 1, whose data
// are stored and as long as they are packed. The data follow the header.
//
// Method 0 ends the archive. Method 30 opens a folder: its name joins the
// folder prefix of the entries that follow and the walk goes on right
// behind its header (the packed size then counts what the folder holds).
// Method 31 closes the innermost folder, and the walk goes on as after any
// header. Names are shown with "/" separators; bytes that are not UTF-8 are
// read in the OEM code page (or byte for byte without translation).
//
// Walk results: Ok; End (method 0, or the file ends right at a header: the
// entries before it are whole); Truncated (a header cut off by the end of
// the file); Bad (no 0x1A where a header must be, a method above 31,
// folders nested deeper than kMaxDepth). Each step moves forward.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/oem.h"

namespace kv {

class TReadWindow;
class TStream32;

namespace arc {

constexpr std::uint8_t kMarker = 0x1A;
constexpr std::size_t kHeader = 29;
constexpr std::size_t kOldHeader = 25;  // method 1
constexpr int kFolder = 30;
constexpr int kEndFolder = 31;
constexpr std::size_t kMaxDepth = 128;

// Display names: ARC's, or PAK's for methods 2 to 11.
std::string_view MethodName(int method, bool pak);

struct Header {
    std::int64_t Pos = 0;      // of the header
    std::int64_t DataPos = 0;  // first packed byte
    std::int64_t Next = 0;     // the next header
    std::uint8_t Method = 0;
    std::uint32_t PackSize = 0;  // 0 for folders
    std::uint32_t UnpackSize = 0;
    std::uint16_t Crc = 0;
    std::uint32_t DosTime = 0;  // date in the high half
    std::string Name;           // folder prefix and name, "/" separators

    bool IsDir() const { return Method == kFolder; }
};

enum class Parse { Ok, End, Truncated, Bad };

// Where the walk reads headers. They lie far apart (each entry's data
// between them), so a file is read a few hundred bytes at a time with one
// pread each; other streams go through a small window.
class THeaderSource {
public:
    THeaderSource(TStream32& stream, std::int64_t fileSize);
    ~THeaderSource();
    // len (at most kSourceBuffer) bytes at pos, valid until the next call;
    // null when they run past the end of the file.
    const std::uint8_t* Get(std::int64_t pos, std::size_t len);
    std::int64_t FileSize() const { return size_; }

    static constexpr std::size_t kSourceBuffer = 256;

private:
    int fd_ = -1;
    std::unique_ptr<TReadWindow> window_;
    std::int64_t size_;
    std::uint8_t buf_[kSourceBuffer];
    std::int64_t bufPos_ = -1;
    std::size_t bufLen_ = 0;
};

class TWalk {
public:
    TWalk(std::int64_t start, OemCodePage cp, bool translateOem) : pos_(start), cp_(cp), translate_(translateOem) {}
    // The next entry (folders too; folder ends are passed over). why gets a
    // short reason for Truncated and Bad.
    Parse Next(THeaderSource& src, Header& h, std::string* why = nullptr);
    std::int64_t Position() const { return pos_; }

private:
    std::int64_t pos_;
    OemCodePage cp_;
    bool translate_;
    std::vector<std::size_t> folders_;  // prefix length before each open folder
    std::string prefix_;
};

// A stored name (or folder name) as shown.
std::string DisplayName(std::string_view raw, OemCodePage cp, bool translateOem);

}  // namespace arc
}  // namespace kv
