// The add-job reader (".kvf"): any bytes are read without a crash; a job
// that reads is written and read again and must come back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/addjob.h"

using kv::workspace::TAddJob;

namespace {

bool Same(const TAddJob& a, const TAddJob& b) {
    return a.Archive == b.Archive && a.FolderNaming == b.FolderNaming && a.Subfolders == b.Subfolders &&
           a.DateText == b.DateText && a.Include == b.Include && a.Exclude == b.Exclude;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TAddJob job;
    if (!kv::workspace::ReadAddJob(text, job)) return 0;
    (void)kv::workspace::StoredDirIndex(job.FolderNaming);
    (void)kv::workspace::DateRuleOfText(job.DateText, {{"File date", "System date", "Max file date"}});
    const std::string written = kv::workspace::WriteAddJob(job);
    if (written.size() > kv::workspace::kMaxJobFile) return 0;
    TAddJob again;
    if (!kv::workspace::ReadAddJob(written, again) || !Same(job, again)) std::abort();
    return 0;
}
