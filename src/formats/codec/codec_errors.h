// Engine error codes the decoders return beyond those errors.h names.
// Decoders return 0 (E_NONE) or one of these / an ErrorCode; they never
// throw for bad data.
#pragma once

#include "engine/errors.h"

namespace kv::codec {

constexpr int kOk = E_NONE;
constexpr int kBadBlock = 25116;        // "Bad block"
constexpr int kBadHuffman = 25120;      // "Bad Huffman code" (over-subscribed code set)
constexpr int kInvalidCode = 25121;     // "Invalid code encountered"
constexpr int kIncomplete = 25139;      // "Incomplete code set"
constexpr int kBadTree = 25152;         // "File contains invalid decode tree"
constexpr int kDecompress = E_DECOMPRESS;  // 25153 "Decompression error"
constexpr int kSizeDiffers = 25193;     // "File size different"
constexpr int kStackOverflow = 25305;   // "Stack overflow"
constexpr int kUnexpectedEof = E_UNEXPECTEDEOF;  // 25176
constexpr int kWrite = E_WRITE;         // 25136: the sink refused the data
constexpr int kCancelled = E_USERCANCEL;
constexpr int kCrc = E_CRCERROR;
constexpr int kBadHeader = E_BADHEADER;
constexpr int kOutOfMemory = E_OUTOFMEMORY;

}  // namespace kv::codec
