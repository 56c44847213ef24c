// Stored and MSZIP folders decoded by the layer itself.
//
// An MSZIP folder is a run of data blocks, each "CK" and a raw Deflate
// stream flushed to its final block, whose window is what the blocks
// before it gave. Each block is inflated straight into one output buffer
// behind the previous block's output, which serves as its dictionary, and
// the file's bytes leave that buffer in large writes. The decoder keeps its
// place in the folder, so the files of a folder copied in order decode it
// once; a file that lies before that place starts the folder again.
//
// Folders that span cabinets, carry per-block reserve bytes, or use LZX or
// Quantum are left to the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/cab/cab_format.h"
#include "formats/cab/cabinet_layer.h"
#include "formats/codec/raw_inflate.h"

namespace kv::cabinet {

class FolderDecoder {
public:
    FolderDecoder(PFNOPEN open, PFNREAD read, PFNWRITE write, PFNCLOSE close, PFNSEEK seek);
    ~FolderDecoder();
    FolderDecoder(const FolderDecoder&) = delete;
    FolderDecoder& operator=(const FolderDecoder&) = delete;

    // Whether folder (an index into cab.Folders) is decoded here.
    static bool Handles(const cab::Cabinet& cab, int folder);

    // Writes the bytes [offset, offset + size) of the folder of the cabinet
    // read from path to out. False when the folder's data is damaged or cut,
    // or the file lies past the folder's blocks; outputFailed when out
    // refused a write instead. cab must stay alive and unchanged until
    // Close().
    bool Copy(const std::string& path, const cab::Cabinet& cab, int folder, std::uint32_t offset,
              std::uint32_t size, Handle out, bool& outputFailed);

    // Closes the cabinet and forgets the place; the buffers are kept for
    // the next run.
    void Close();

private:
    bool Restart(const std::string& path, const cab::Cabinet& cab, int folder);
    bool NextBlock();
    // The bytes [pos, pos + len) of the cabinet file, or null.
    const std::uint8_t* Input(std::int64_t pos, std::size_t len);

    PFNOPEN open_;
    PFNREAD read_;
    PFNWRITE write_;
    PFNCLOSE close_;
    PFNSEEK seek_;

    std::string path_;
    Handle in_ = kBadHandle;
    std::vector<std::uint8_t> inBuf_;
    std::int64_t inStart_ = 0;  // file offset of inBuf_[0]
    std::size_t inLen_ = 0;

    const cab::Cabinet* cab_ = nullptr;
    int folder_ = -1;
    bool broken_ = false;         // the folder failed: the next file starts it again
    std::uint32_t blocks_ = 0;    // blocks decoded
    std::int64_t blockPos_ = 0;   // file offset of the next block

    std::vector<std::uint8_t> out_;
    std::uint64_t origin_ = 0;  // folder offset of out_[0]
    std::size_t fill_ = 0;      // bytes of out_ decoded

    TRawInflate inflater_;
};

}  // namespace kv::cabinet
