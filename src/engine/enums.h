// Enumerations of the published component properties. Value order is fixed:
// the numbers are stored in settings and saved add jobs.
#pragma once

#include <cstdint>

namespace kv {

enum TCompressMethod : std::uint8_t {
    cmStore, cmDeflate, cmFuse, cmFrozen5, cmFrozen6, cmMsZip, cmLzx, cmQuantum,
    cmUUEncode, cmXXEncode, cmBase64, cmTarred, cmTarGzip
};
enum TCompressionMethod : std::uint8_t { cmInMemory, cmTempFile };
enum TDeflateType : std::uint8_t { dtDeflateS, dtDeflateF, dtDeflateN, dtDeflateX };
enum TEncryptionMethod : std::uint8_t { emNone, emAES2_128, emAES2_192, emAES2_256, emZIP_v2, emUnsupported };
enum TDateAttribute : std::uint8_t { daFileDate, daSysDate, daMaxFileDate };
enum TOverwriteMode : std::uint8_t { omOverwrite, omSkip };
enum TStoredDirNames : std::uint8_t {
    sdNone, sdAbsolute, sdAbsoluteNoDrv, sdAbsoluteNoRoot, sdRelative, sdRelativeStoreStart,
    sdExplorer_Auto, sdExplorer_UserDefineDefaultDir
};
enum TSwitch : std::uint8_t { swAdd, swRefresh, swMove, swDelete, swRead };
enum TDeleteOptions : std::uint8_t { doFinal, doAllowUndo };
enum TCpuType : std::uint8_t { cptAuto, cpt80286, cpt80386, cpt80486 };
enum TztvFileAttribute : std::uint8_t {
    fsZeroAttr, fsReadOnly, fsHidden, fsSysFile, fsVolumeID, fsDirectory, fsArchive, fsCompressed, fsEncrypted
};
// Set of TztvFileAttribute, one bit per value.
using TztvFileAttributes = std::uint16_t;
constexpr TztvFileAttributes AttrBit(TztvFileAttribute a) { return static_cast<TztvFileAttributes>(1u << a); }

enum TPartType : std::uint8_t {
    pt1mb, ptFloppy_120mb, ptFloppy_144mb, ptFloppy_288mb, ptZipDisk_100mb, ptZipDisk_250mb,
    ptCDRom_650mb, ptCDRom_700mb, ptOtherSize, ptNoSplit
};
enum TCustomSizeType : std::uint8_t { stBytes, stKB, stMB };
enum TNextVolumeName : std::uint8_t { nvChangeFilename, nvChangeExt };
enum TztvSortOptions : std::uint8_t { soUnsort, soByName, soByType, soBySize, soByTime, soByPath };

// ZIP header state bits (THeaderTypeState), passed to OnCorruptZipHeader.
enum : std::uint8_t {
    hsLocal = 1,        // walk local headers
    hsCentral = 2,      // central directory found and readable
    hsEnd = 4,          // end-of-central-directory record found
    hsZip64Loc = 8,     // ZIP64 end locator found
    hsZip64End = 16,    // ZIP64 end record found
};

// DOS attribute bits of ExternalAttr's low byte.
enum : std::uint32_t {
    faReadOnly = 0x01, faHidden = 0x02, faSysFile = 0x04, faVolumeID = 0x08,
    faDirectory = 0x10, faArchive = 0x20,
};

}  // namespace kv
