// Arbitrary bytes behind an ACE archive header, tested through the ACE
// library's own entry points, built in: every file offered, its blocks
// counted. It must end and never crash; a file whose CRC check passes must
// have handed on exactly its listed size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/external/ace_headers.h"
#include "formats/external/unace_dll.h"
#include "fuzz_support.h"

namespace {

std::uint64_t g_produced = 0;

int State(pACEStateCallbackProcStruc s) {
    if (s->ArchivedFile.Code == ACE_CALLBACK_STATE_STARTFILE) g_produced = 0;
    if (s->ArchivedFile.Code == ACE_CALLBACK_STATE_PROGRESS) g_produced += s->Progress.ProgressData->Size;
    if (s->ArchivedFile.Code == ACE_CALLBACK_STATE_ENDCRCCHECK && s->CRCCheck.CRCOk &&
        g_produced != s->CRCCheck.FileData->Size)
        __builtin_trap();
    return ACE_CALLBACK_RETURN_OK;
}
int Request(pACERequestCallbackProcStruc) { return ACE_CALLBACK_RETURN_CANCEL; }
int Info(pACEInfoCallbackProcStruc) { return ACE_CALLBACK_RETURN_CANCEL; }
int Error(pACEErrorCallbackProcStruc) { return ACE_CALLBACK_RETURN_OK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A valid archive header (no advertisement, no comment), then the input.
    std::vector<std::uint8_t> bytes(31, 0);
    bytes[2] = 27;
    std::memcpy(bytes.data() + 7, "**ACE**", 7);
    bytes[14] = 20;
    bytes[15] = 20;
    const std::uint32_t crc = kv::ace::AceCrc(0xFFFFFFFFu, bytes.data() + 4, 27);
    bytes[0] = static_cast<std::uint8_t>(crc);
    bytes[1] = static_cast<std::uint8_t>(crc >> 8);
    bytes.insert(bytes.end(), data, data + size);
    kvfuzz::MemFile f(bytes.data(), bytes.size());
    if (f.path().empty()) return 0;
    tACEInitDllStruc init{};
    init.GlobalData.StateCallbackProc = State;
    init.GlobalData.ErrorCallbackProc = Error;
    init.GlobalData.RequestCallbackProc = Request;
    init.GlobalData.InfoCallbackProc = Info;
    ACEInitDll(&init);
    char list[] = "*\r";
    tACETestStruc t{};
    t.Files.FileList = list;
    ACETest(f.path().c_str(), &t);
    return 0;
}
