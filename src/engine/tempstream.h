// The temporary archive a writer builds its result in, and the commit that
// puts the result in place of the user's archive.
//
// TTempFileStream is an unnamed file (O_TMPFILE): if the process dies, the
// kernel frees it and nothing is left behind. The commit gives it a name
// next to the archive (linking it there when it lives on the same file
// system, else copying it into a new unnamed file there first), flushes it
// and renames it over the archive: the archive path always names either the
// complete old archive or the complete new one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/enums.h"
#include "engine/stream32.h"

namespace kv {

class TTempFileStream : public THandleStream32 {
public:
    // An unnamed file in folder (created when missing). Falls back to a
    // named "ztvXXXXXX" file, removed again by the destructor, on file
    // systems without O_TMPFILE. Throws EStreamError when neither works.
    explicit TTempFileStream(const std::string& folder);
    ~TTempFileStream() override;
    TTempFileStream(const TTempFileStream&) = delete;
    TTempFileStream& operator=(const TTempFileStream&) = delete;
    // "ztv" name for messages; the folder for an unnamed file.
    const std::string& Name() const { return name_; }
    const std::string& Folder() const { return folder_; }
    bool Unnamed() const { return unnamed_; }
    // After a named temporary file was renamed into place.
    void ForgetName() { name_.clear(); }

private:
    std::string folder_;
    std::string name_;
    bool unnamed_ = true;
};

class TTempMemStream : public TMemoryStream32 {
public:
    const std::string& Name() const { return name_; }

private:
    std::string name_ = "NoName";
};

// One temporary archive of either kind.
class TTempArchive {
public:
    // cmTempFile: a TTempFileStream in tempDir (the system temporary folder
    // when empty or unusable); cmInMemory: a TTempMemStream.
    TTempArchive(TCompressionMethod method, const std::string& tempDir);
    TStream32& Stream() { return *stream_; }
    std::string Name() const;
    std::int64_t Size() { return stream_->Size(); }
    TCompressionMethod Method() const { return method_; }
    TTempFileStream* File() { return file_; }
    TTempMemStream* Memory() { return mem_; }

    // Puts the content in place of archivePath (see above). mode: the
    // permission bits the result gets (those of the old archive), or
    // 0xFFFFFFFF for a new file's default (0666 less the umask). progress
    // gets (bytes copied, bytes total) when a copy is needed; cancel stops
    // the copy. pump, when given, is called every few milliseconds while
    // the data go to the disk (a window keeps answering through a slow
    // flush). Throws EStreamError on failure; the old archive is then
    // untouched and no file is left behind.
    void CommitTo(const std::string& archivePath, std::uint32_t mode,
                  const std::function<void(std::int64_t, std::int64_t)>& progress,
                  const std::atomic<bool>* cancel, const std::function<void()>& pump = {});

private:
    TCompressionMethod method_;
    std::unique_ptr<TStream32> stream_;
    TTempFileStream* file_ = nullptr;
    TTempMemStream* mem_ = nullptr;
};

// The system temporary folder: $TMPDIR, else /tmp.
std::string SystemTempDir();

}  // namespace kv
