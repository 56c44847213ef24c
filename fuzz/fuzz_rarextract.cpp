// Arbitrary bytes behind a RAR marker (the first byte picks RAR 1.5-4.x or
// RAR 5), decoded through the RAR library's own entry points, built in:
// every header read, every file tested with its data blocks counted. It
// must end (a decoder that stops making progress is stopped) and never
// crash; a file that passes must have handed on exactly its listed size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/external/unrar_dll.h"
#include "fuzz_support.h"

namespace {

int Count(unsigned msg, LPARAM user, LPARAM, LPARAM p2) {
    if (msg == UCM_PROCESSDATA) *reinterpret_cast<std::uint64_t*>(user) += static_cast<std::uint64_t>(p2);
    if (msg == UCM_NEEDPASSWORD) return -1;
    return msg == UCM_CHANGEVOLUME ? -1 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#ifdef KV_FUZZ_NO_LIBARCHIVE
    (void)data;
    (void)size;
    return 0;
#else
    if (size < 1) return 0;
    static const std::uint8_t kRar4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    static const std::uint8_t kRar5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
    std::vector<std::uint8_t> bytes;
    if (data[0] & 1)
        bytes.assign(kRar5, kRar5 + 8);
    else
        bytes.assign(kRar4, kRar4 + 7);
    bytes.insert(bytes.end(), data + 1, data + size);
    kvfuzz::MemFile f(bytes.data(), bytes.size());
    if (f.path().empty()) return 0;
    std::vector<char> name(f.path().begin(), f.path().end());
    name.push_back(0);
    std::uint64_t produced = 0;
    RAROpenArchiveDataEx open{};
    open.ArcName = name.data();
    open.OpenMode = RAR_OM_EXTRACT;
    open.Callback = Count;
    open.UserData = reinterpret_cast<LPARAM>(&produced);
    HANDLE h = RAROpenArchiveEx(&open);
    if (!h) return 0;
    auto d = std::make_unique<RARHeaderDataEx>();
    std::vector<wchar_t> redir(1024);
    for (int n = 0; n < 10000; ++n) {
        std::memset(d.get(), 0, sizeof *d);
        d->RedirName = redir.data();
        d->RedirNameSize = static_cast<unsigned>(redir.size());
        if (RARReadHeaderEx(h, d.get()) != ERAR_SUCCESS) break;
        produced = 0;
        const int rc = RARProcessFile(h, RAR_TEST, nullptr, nullptr);
        const std::uint64_t listed = (static_cast<std::uint64_t>(d->UnpSizeHigh) << 32) | d->UnpSize;
        const bool plainFile = !(d->Flags & RHDF_DIRECTORY) && d->RedirType == REDIR_NONE &&
                               !(d->HostOS == 3 && (d->FileAttr & 0xF000) == 0xA000);
        if (rc == ERAR_SUCCESS && plainFile && produced != listed) __builtin_trap();
    }
    RARCloseArchive(h);
    return 0;
#endif
}
