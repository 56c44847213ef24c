// The ZIP offset slider on arbitrary bytes behind a stub of random length:
// it may refuse, but never reads or writes outside the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/sfx/makesfx.h"

namespace {

class Mem : public kv::TSlideFile {
public:
    explicit Mem(std::string& s) : s_(s) {}
    std::int64_t Size() override { return static_cast<std::int64_t>(s_.size()); }
    bool ReadAt(std::int64_t pos, void* buf, std::size_t n) override {
        if (pos < 0 || static_cast<std::uint64_t>(pos) + n > s_.size()) return false;
        std::memcpy(buf, s_.data() + pos, n);
        return true;
    }
    bool WriteAt(std::int64_t pos, const void* buf, std::size_t n) override {
        if (pos < 0 || static_cast<std::uint64_t>(pos) + n > s_.size()) __builtin_trap();  // writes stay in the file
        std::memcpy(s_.data() + pos, buf, n);
        return true;
    }

private:
    std::string& s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t shift = (data[0] | (data[1] << 8)) % 4096;
    std::string file(shift, '\x7f');
    file.append(reinterpret_cast<const char*>(data + 2), size - 2);
    Mem m(file);
    std::string why;
    const bool ok = kv::SlideZipOffsets(m, static_cast<std::int64_t>(shift), &why);
    if (!ok && why.empty()) __builtin_trap();
    if (file.size() != shift + size - 2) __builtin_trap();
    return 0;
}
