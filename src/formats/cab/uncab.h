// TUnCab: extracts (and tests) cabinets through the cabinet layer.
//
// Two passes per cabinet: a scan pass that totals the selected files, then
// the extraction pass. Files that run on into the next cabinet of a set
// have it joined when the layer asks for it (NEXT_CABINET); after a pass
// the next cabinet of the set is taken in turn when OnNextVolume confirms
// it (without a handler: when it lies beside the current one). A next
// cabinet is looked for beside the current one, its name compared without
// regard to case.
//
// Errors: 25261 the layer is missing (nothing is touched); 25235 the
// cabinet cannot be opened; 25138 it cannot be closed; 25140 a damaged
// cabinet, or a file whose data fail the checksum or the decoder (that
// file fails, the others still come out); "Cabinet error %d (type %d)" for
// the layer's other errors; 25245 a name that would leave the target.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "engine/extract.h"
#include "engine/oem.h"
#include "engine/wildcard.h"
#include "formats/cab/cab_file_handler.h"
#include "formats/cab/cabinet_layer.h"

namespace kv {

class TUnCab : public TUnBase {
public:
    TUnCab();
    ~TUnCab() override;

protected:
    bool CanRun() override;
    void ExtractArchive() override;

private:
    friend class TCabSink;
    static cabinet::Handle NotifyThunk(cabinet::FDINOTIFICATIONTYPE type, cabinet::FDINOTIFICATION* n);
    cabinet::Handle Notify(cabinet::FDINOTIFICATIONTYPE type, cabinet::FDINOTIFICATION* n);
    cabinet::Handle CopyFile(cabinet::FDINOTIFICATION* n);
    cabinet::Handle CloseFile(cabinet::FDINOTIFICATION* n);
    cabinet::Handle NextCabinet(cabinet::FDINOTIFICATION* n);
    // False when the run is to stop.
    bool CopyFailed();
    // The file of that name in folder, compared without regard to case; the
    // name as given when there is none.
    static std::string FindBeside(const std::string& folder, const std::string& name);

    cabinet::HFDI fdi_ = nullptr;
    cabinet::ERF erf_;
    TStreamCabinetFileHandler handles_;
    TEntrySelector selector_;
    OemCodePage codePage_ = OemCodePage::Cp437;
    std::uint32_t umask_ = 022;

    bool scanning_ = false;
    bool firstInfo_ = true;
    bool abort_ = false;    // a next cabinet was refused
    bool fatal_ = false;    // the run ended inside a callback (disk full ...)
    std::string current_;   // full name of the cabinet of this pass
    std::string nextCab_, nextDisk_, nextPath_;
    std::set<std::string> joined_;  // next cabinets confirmed while files ran into them
    std::uint64_t scanTotal_ = 0;

    TEntryMeta meta_;
    cabinet::Handle out_ = 0;
    bool sinkFailed_ = false;
};

}  // namespace kv
