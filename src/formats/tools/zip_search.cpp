#include "formats/tools/zip_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/compress.h"
#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/format_registry.h"

namespace kv {

namespace {

constexpr std::size_t kBlock = 1000001;

std::string LowerExtension(const std::string& name) {
    const std::size_t slash = name.find_last_of("/\\");
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext;
}

// One of the extensions that name archives (the writers' store-only list).
bool HasArchiveExtension(const std::string& name) {
    const std::string ext = LowerExtension(name);
    if (ext.empty()) return false;
    for (const auto& e : DefaultStoreFilesOfType()) {
        std::string l = e;
        for (char& c : l)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (l == ext) return true;
    }
    return false;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TZipSearch::TZipSearch() { RecurseDirs = false; }

TZipSearch::~TZipSearch() = default;

void TZipSearch::SetArchiveFile(const std::string& name) {
    archiveFile_ = name;
    arcType_ = atNA;
}

void TZipSearch::SetExcludeExts(const std::vector<std::string>& exts) {
    excludeExts_.clear();
    for (std::string e : exts) {
        if (e.empty()) continue;
        if (e[0] != '.') e.insert(e.begin(), '.');
        for (char& c : e)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        excludeExts_.push_back(e);
    }
}

bool TZipSearch::Excluded(const std::string& name) const {
    if (excludeExts_.empty()) return false;
    const std::string ext = LowerExtension(name);
    return !ext.empty() && std::find(excludeExts_.begin(), excludeExts_.end(), ext) != excludeExts_.end();
}

std::uint64_t TZipSearch::Activate() {
    if (SearchType == 0) return 0;
    cancel_.store(false);
    files_ = 0;
    matches_ = bytes_ = fileMatches_ = 0;
    const std::string pattern = SearchTextToPattern(SearchText, SearchMode);
    if (pattern.empty()) return 0;

    if (OnElapsedTime) Timer.Start();
    if (OnActivate) OnActivate(this);
    if (SearchFind == sfFirst)
        finder_ = std::make_unique<TSingleFindSearchObj>();
    else
        finder_ = std::make_unique<TTurboSearchObj>();
    finder_->Prepare(pattern, CaseSensitive, CasePage);
    stream_ = std::make_unique<TSFileObj>(*finder_, SearchFind == sfFirst);

    if (!OnMatch) {
        DoError(ArchiveFile(), "OnMatch", E_REQUIREDEVENT);
    } else {
        TztvFileScan scan;
        scan.FileSpec = {ArchiveFile()};
        if (ArchiveFile().find('/') == std::string::npos) {
            char buf[4096];
            scan.RootDir = getcwd(buf, sizeof buf) ? buf : ".";
        }
        scan.RecurseDirs = RecurseDirs;
        scan.Attributes = Attributes;
        scan.AttributesEx = AttributesEx;
        scan.IncludeHiddenDirs = IncludeHiddenDirs;
        scan.UpdateList = false;
        scan.CancelFlag = CancelFlag();
        scan.Pump = Pump;
        if (OnChangeDir) {
            scan.OnRootDirChange = [this](TztvFileScan*, const std::string& d) { OnChangeDir(this, d); };
            scan.OnRecurseDir = [this](TztvFileScan*, const std::string& d) { OnChangeDir(this, d); };
        }
        scan.Scan();
        for (const TFileObject& f : scan.Files) {
            if (IsCancelled()) break;
            if (f.Attr & 0x10) continue;  // folders are never searched
            SearchOne(f.Path());
        }
    }

    currentFile_.clear();
    currentEntry_.clear();
    block_.clear();
    block_.shrink_to_fit();
    stream_.reset();
    if (finder_) finder_->Release();
    finder_.reset();
    const float elapsed = OnElapsedTime ? Timer.Stop() : 0.0f;
    if (OnFinish) OnFinish(this, files_, matches_, bytes_);
    if (OnDeactivate) OnDeactivate(this);
    if (OnElapsedTime && files_ > 0 && bytes_ > 0) OnElapsedTime(this, elapsed);
    return matches_;
}

void TZipSearch::SearchOne(const std::string& path) {
    currentFile_ = path;
    currentEntry_.clear();
    matchedThisFile_ = false;
    fileMatches_ = 0;
    if (path.empty()) {
        DoError(path, "", E_INVALIDARC);
        return;
    }
    if (Excluded(path)) {
        if ((SearchType & stNonArchive) && OnExcludeFile) OnExcludeFile(this, path);
        return;
    }
    // Only regular files: opening a pipe or a device would wait for ever.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        DoError(path, std::strerror(errno), E_OPEN);
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    if (SearchType & stDecompress) {
        TUnBase probe;
        probe.SetArchiveFile(path);
        const TArcType t = probe.ArcType();
        if (t == atFileOpenErr) {
            DoError(path, std::strerror(errno), E_OPEN);
            return;
        }
        // JAR behind a stub has no extractor: it is searched as bytes.
        if (ArcTypeIsValid(t) && t != atJarExe && FormatCan(t, fcExtract)) {
            SearchArchive(path, t);
            return;
        }
    }
    if ((SearchType & stNonArchive) && !HasArchiveExtension(path)) SearchPlain(path);
}

void TZipSearch::Report(std::int64_t offset) {
    ++matches_;
    ++fileMatches_;
    if (!matchedThisFile_) {
        matchedThisFile_ = true;
        if (OnMatchInFile) OnMatchInFile(this, currentFile_);
    }
    OnMatch(this, currentEntry_.empty() ? currentFile_ : currentEntry_, offset);
}

void TZipSearch::SearchPlain(const std::string& path) {
    Fd in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (in.fd < 0 || fstat(in.fd, &st) != 0) {
        DoError(path, std::strerror(errno), E_OPEN);
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    const auto size = static_cast<std::int64_t>(st.st_size);
    const std::int64_t begin = size >= OffsetBegin && OffsetBegin > 0 ? OffsetBegin : (OffsetBegin > 0 ? size : 0);
    const std::int64_t end = (OffsetEnd != 0 && OffsetEnd >= OffsetBegin && OffsetEnd <= size) ? OffsetEnd : size;

    bytes_ += static_cast<std::uint64_t>(size);
    if (OnChangeSearchFile) OnChangeSearchFile(this, path);
    bool searchThis = true;
    if (OnSearchBegin) OnSearchBegin(this, path, files_ + 1, searchThis);
    if (!searchThis || IsCancelled()) return;
    ++files_;
    fileMatches_ = 0;
    stream_->Reset(static_cast<std::uint64_t>(begin));
    if (block_.size() < kBlock) block_.resize(kBlock);
    std::int64_t pos = begin;
    while (pos < end && !IsCancelled()) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - pos, kBlock));
        const ssize_t n = ::pread(in.fd, block_.data(), want, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            DoError(path, std::strerror(errno), E_READ);
            break;
        }
        if (n == 0) break;  // the file shrank meanwhile
        pos += n;
        if (!stream_->Feed(block_.data(), static_cast<std::size_t>(n), [this](std::int64_t off) { Report(off); }))
            break;
        CallPump();
    }
    if (OnSearchEnd) OnSearchEnd(this, fileMatches_);
}

void TZipSearch::SearchArchive(const std::string& path, TArcType type) {
    std::unique_ptr<TUnBase> ex = CreateExtractor(type);
    if (!ex) return;
    TUnBase& x = *ex;
    x.SetArchiveFile(path);
    if (x.ArchiveFile().empty()) {
        DoError(path, "", E_OPEN);
        return;
    }
    x.FileSpec = FileSpec.empty() ? std::vector<std::string>{"*"} : FileSpec;
    x.RecurseDirs = true;
    x.UseStoredDirs = true;
    x.Passwords = Passwords;
    x.Password = Password;
    x.PasswordAttempts = 2;
    x.TranslateOemChar = TranslateOemChar;
    x.ConfirmOverwrites = false;
    x.Pump = Pump;
    x.OnProgress = OnProgress;
    x.OnNextVolume = OnNextVolume;
    x.OnGetZipFirstDisk = OnGetZipFirstDisk;
    x.OnGetZipNextDisk = OnGetZipNextDisk;
    x.OnGetZipLastDisk = OnGetZipLastDisk;
    if (OnGetPassword)
        x.OnGetPassword = [this](TDuvAvimon*, const std::string& n, std::string& pw, bool& again) {
            OnGetPassword(this, n, pw, again);
        };

    bool stopped = false;         // this entry's decoding was cut short on purpose
    bool passwordFailed = false;  // this entry did not open
    bool reportedPassword = false;
    bool accepted = false;
    x.OnError = [&](TDuvAvimon*, const std::string& f, const std::string& m, const std::string& v, int code) {
        // What an entry cut short by a first-only search says about it is
        // not news; a wrong password is told once for the archive.
        if (stopped) return;
        if (code == E_INVALIDPASSWORD || code == E_PASSWORDFAILED) {
            passwordFailed = true;
            return;
        }
        // Nobody to ask for a password: said once per entry, as it is.
        if (code == E_REQUIREDEVENT && m == "OnGetPassword") {
            passwordFailed = true;
            reportedPassword = true;
        }
        if (code == E_USERCANCEL && IsCancelled()) return;
        if (OnError) OnError(this, f, m, v, code);
    };
    x.OnActivate = [this](TDuvAvimon*) {
        if (OnChangeSearchFile) OnChangeSearchFile(this, currentFile_);
    };
    x.OnBegin = [&](TDuvAvimon*, const std::string& name, int, bool& extract) {
        fileMatches_ = 0;
        stopped = false;
        passwordFailed = false;
        accepted = false;
        currentEntry_ = name;
        if (Excluded(name)) {
            extract = false;
            return;
        }
        bool searchThis = true;
        if (OnSearchBegin) OnSearchBegin(this, name, files_ + 1, searchThis);
        if (IsCancelled()) x.SetCancel(true);
        extract = searchThis && !IsCancelled();
        if (!extract) return;
        accepted = true;
        ++files_;
        stream_->Reset(0);
    };
    x.OnEnd = [&](TDuvAvimon*, const std::string& name, bool pass) {
        if (!accepted) return;
        if (!pass && !stopped && !IsCancelled()) {
            if (passwordFailed) {
                if (!reportedPassword && OnError) OnError(this, currentFile_, name, "0", E_PASSWORDFAILED);
                reportedPassword = true;
            } else if (SearchFind == sfAll && OnError) {
                OnError(this, name, currentFile_, "0", E_CRCERROR);
            }
        }
        if (OnSearchEnd) OnSearchEnd(this, fileMatches_);
        accepted = false;
    };
    x.Search([&](const std::uint8_t* data, std::size_t size) {
        bytes_ += size;
        if (IsCancelled()) {
            x.SetCancel(true);
            return false;
        }
        if (!stream_->Feed(data, size, [this](std::int64_t off) { Report(off); })) {
            stopped = true;
            return false;
        }
        return !IsCancelled();
    });
    if (x.IsCancelled() && !IsCancelled()) cancel_.store(true);
    for (const auto& p : x.Passwords)
        if (std::find(Passwords.begin(), Passwords.end(), p) == Passwords.end()) Passwords.push_back(p);
    currentEntry_.clear();
}

}  // namespace kv
