// TArc2Arc: converts an archive of any type the format registry extracts
// into a new archive of one of seven writable kinds. The source is
// extracted into a private work folder, that folder is packed into the
// target, the target is tested, and the work folder goes.
//
// Use: set ArchiveFile (the type is detected), NewArchive, OutArcType and
// the options, assign the events wanted, call Activate; true means the
// target was written (and passed the test when IntegrityCheck is set).
// TargetName() is where it went (tyTarGzip: see below).
//
// Safety:
//  - The existing target is replaced only when the new archive is complete
//    (and tested): the new one is written under a work name beside it and
//    renamed over it at the end. A failed or cancelled run leaves the old
//    target as it was and no work files (in TempDir or beside the target).
//  - The work folder is removed as a tree, without following links; each
//    file removed is told through OnRemoveTempfile.
//  - Packing follows no link: a link extracted from the source is stored as
//    a link where the target kind has them (TAR), else left out with 26800
//    through OnError.
//  - Any entry that does not come out of the source whole fails the run:
//    a target that silently lacks files is not a conversion. Entries the
//    output gate refuses (a name or link leading out of the folder) are
//    left out with their 25245 warning.
//
// tyTarGzip names: a target "x.tgz" gives the tar "x.tar" and then
// "x.tar.gz"; "x.tar.gz" gives "x.tar" and "x.tar.gz"; any other name N
// gives the tar N and then N.gz. Both files stay. The existing-target
// question is asked about the tar.
//
// Errors through OnError: 25244 a source of no extractable type or a kind
// the registry cannot write, 25191 target equals source, 25150 the work
// folder cannot be made, 25235 a work file cannot be made or renamed, the
// extractor's, writer's and tester's own, 25443 after a cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/component.h"
#include "engine/enums.h"
#include "engine/filescan.h"

namespace kv {

enum TOutArcType : std::uint8_t { tyBh, tyCab, tyLzh, tyZip, tyTar, tyTarGzip, tyJar };
enum TOutArcMethod : std::uint8_t { amCreateNew, amAddToArc };

// The archive type a kind is written as, and the kind a file name asks for
// (by its extension; false when none fits).
TArcType OutArcTypeToArcType(TOutArcType t);
bool OutArcTypeForName(const std::string& name, TOutArcType& out);

class TArc2Arc : public TDuvAvimon {
public:
    TArc2Arc();
    ~TArc2Arc() override;

    std::string NewArchive;
    TOutArcType OutArcType = tyBh;
    TOutArcMethod OutArcMethod = amCreateNew;
    bool IntegrityCheck = true;
    bool ConfirmOverwrites = true;
    TOverwriteMode OverwriteMode = omOverwrite;
    // Files of the work folder that are packed (hidden ones included).
    TztvFileAttributes Attributes = TztvFileScan::kDefaultAttributes;
    TztvFileAttributes AttributesEx = 0;
    // Where the work folder goes; empty: $TMPDIR, else /tmp.
    std::string TempDir;
    // FileSpec (inherited): the source entries converted; empty = all.

    // --- events ---------------------------------------------------------------
    std::function<void(TDuvAvimon* Sender)> OnExtractActivate, OnExtractDeactivate;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, int Count, bool& Extract)> OnExtractBegin;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool CRC_PASS)> OnExtractEnd;
    std::function<void(TDuvAvimon* Sender)> OnCompressActivate, OnCompressDeactivate;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, int Count, bool& Compress)> OnCompressBegin;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool CRC_PASS)> OnCompressEnd;
    std::function<void(TDuvAvimon* Sender)> OnIntegrityActivate, OnIntegrityDeactivate;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName)> OnIntegrityBegin, OnIntegrityEnd;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool PassFail)> OnIntegrityStatus;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool& DoUnTar)> OnNestedTarFile;
    // The target exists: omSkip (or a cancel) ends the run with nothing
    // changed. Without a handler (and ConfirmOverwrites) likewise.
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, TOverwriteMode& OverwriteMode)>
        OnFileExists;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName)> OnRemoveTempfile;

    // Runs one conversion.
    bool Activate();

    // The archive written (x.tar.gz for a tyTarGzip target x.tgz); the tar
    // beside it for tyTarGzip, else empty.
    const std::string& TargetName() const { return target_; }
    const std::string& TarName() const { return tarName_; }
    // Entries of the last run: extracted from the source, packed into the
    // target, and passed by the test.
    int Extracted() const { return extracted_; }
    int Packed() const { return packed_; }
    int Tested() const { return tested_; }

private:
    bool Extract(const std::string& into);
    bool DropLinks(const std::string& root, bool keepLinks);
    bool Pack(const std::string& root, const std::string& workTarget, const std::string& workGz);
    bool Test(const std::string& archive);
    void RemoveTree(const std::string& dir, bool report);

    std::string target_;
    std::string tarName_;
    int extracted_ = 0;
    int packed_ = 0;
    int tested_ = 0;
    int runErrors_ = 0;
};

}  // namespace kv
