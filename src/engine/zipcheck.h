// TZipCheck: tests an archive of any testable type by running the type's
// extractor into the test sink (nothing is written; data is decoded, counted
// and its CRC checked through exactly the code that extracts it).
//
// Per entry OnStatus(FileName, PassFail) reports the result, then OnEnd
// (inherited; it also carries the result). Errors: 25244 when the archive
// name is empty or its type cannot be tested, 25270 "OnStatus" without an
// OnStatus handler; entry failures come out as OnStatus false (with the
// decoder's or the password search's own error through OnError).
// Passwords found while testing are kept in Passwords.
#pragma once

#include <functional>
#include <string>

#include "engine/extract.h"

namespace kv {

class TZipCheck : public TUnBase {
public:
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool PassFail)> OnStatus;

    // Tests ArchiveFile; returns the number of entries that passed.
    int Test() override;
};

}  // namespace kv
