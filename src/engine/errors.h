// The engine's error codes and their fixed English texts. Every failure a
// component reports goes through OnError with one of these codes; fatal ones
// are then thrown as E_RAISE and caught at the end of the run.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kv {

// Codes the ZIP family and the framework raise by name; the full table
// (codes 25101..26899) lives in errors.cpp and is reachable by ErrorText.
enum ErrorCode : int {
    E_NONE = 0,
    E_BADHEADER = 25114,          // "Bad file header"
    E_BADLOCALOFFSET = 25115,     // "Bad offset to local header"
    E_WRITE = 25136,              // "Error writing to file"
    E_CLOSE = 25138,              // "Error closing file"
    E_CREATEDIR = 25150,          // "Error creating dir"
    E_CRCERROR = 25151,           // "File fails CRC check"
    E_DECOMPRESS = 25153,         // "Decompression error"
    E_DISKFULL = 25160,           // "Disk full"
    E_UNEXPECTEDEOF = 25176,      // "Unexpected end of file"
    E_FILENOTFOUND = 25192,       // "File not found"
    E_OPEN = 25235,               // "Error opening file"
    E_READ = 25236,               // "Error reading file or unexpected end of file"
    E_CREATE = 25237,             // "Error creating file"
    E_INVALIDARC = 25244,         // "Invalid or unsupported archive type for this operation"
    E_INVALIDNAME = 25245,        // "Invalid file name"
    E_MAXVOLUMES = 25251,         // "Maximum volumes 999"
    E_OUTOFMEMORY = 25253,        // "Out of memory"
    E_HEADERNOTFOUND = 25259,     // "Header not found. File may be corrupt"
    E_NOTHINGTODO = 25268,        // "Nothing to do"
    E_REQUIREDEVENT = 25270,      // "Required event not assigned"
    E_REQUIREDPROPERTY = 25271,   // "Required property not assigned"
    E_SEEK = 25293,               // "Seek error"
    E_STREAM = 25310,             // "Stream read/write error"
    E_UNSUPPORTEDMETHOD = 25326,  // "Unsupported compression method"
    E_UNKNOWNTYPE = 25327,        // "Unknown file type"
    E_UNKNOWN = 25355,            // "Unknown error"
    E_USERCANCEL = 25443,         // "User canceled"
    E_INVALIDPASSWORD = 26517,    // "Invalid password"
    E_PASSWORDFAILED = 26522,     // "Password failed"
    E_SKIPPED = 26800,            // "Skipped File"
};

// Fixed text of a code; empty when the code is not in the table.
std::string_view ErrorText(int code);

// Raised for fatal engine errors after they were reported through OnError.
class E_RAISE : public std::runtime_error {
public:
    explicit E_RAISE(int code);
    E_RAISE(int code, const std::string& message);
    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace kv
