#include "formats/tools/arc2arc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/compress.h"
#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/format_registry.h"
#include "engine/zipcheck.h"
#include "formats/tar_gzip/tarwriter.h"
#include "formats/tar_gzip/untar.h"

namespace kv {

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

bool EndsWithNoCase(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && Lower(s.substr(s.size() - n)) == tail;
}

std::string FolderOfPath(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string LeafOf(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool Exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Removes everything below the open folder fd, never following a link:
// links go as links, folders are opened with O_NOFOLLOW and made writable
// first (an archive may have made them read-only). onFile gets each path.
void RemoveBelow(int dirFd, const std::string& path, const std::function<void(const std::string&)>& onFile) {
    DIR* d = fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return;
    }
    std::vector<std::pair<std::string, bool>> names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        names.emplace_back(n, S_ISDIR(st.st_mode));
    }
    for (const auto& [n, isDir] : names) {
        const std::string full = path + "/" + n;
        if (isDir) {
            fchmodat(dirfd(d), n.c_str(), 0700, 0);
            const int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) RemoveBelow(sub, full, onFile);
            unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR);
        } else {
            if (onFile) onFile(full);
            unlinkat(dirfd(d), n.c_str(), 0);
        }
    }
    closedir(d);
}

}  // namespace

TArcType OutArcTypeToArcType(TOutArcType t) {
    switch (t) {
        case tyBh: return atBh;
        case tyCab: return atCab;
        case tyLzh: return atLzh;
        case tyZip: return atZip;
        case tyTar:
        case tyTarGzip: return atTar;
        case tyJar: return atJar;
    }
    return atNA;
}

bool OutArcTypeForName(const std::string& name, TOutArcType& out) {
    const struct {
        const char* ext;
        TOutArcType type;
    } table[] = {{".tar.gz", tyTarGzip}, {".tgz", tyTarGzip}, {".gz", tyTarGzip}, {".tar", tyTar},
                 {".zip", tyZip},        {".jar", tyJar},     {".cab", tyCab},     {".lzh", tyLzh},
                 {".lha", tyLzh},        {".bh", tyBh}};
    for (const auto& e : table)
        if (EndsWithNoCase(name, e.ext)) {
            out = e.type;
            return true;
        }
    return false;
}

TArc2Arc::TArc2Arc() = default;
TArc2Arc::~TArc2Arc() = default;

void TArc2Arc::RemoveTree(const std::string& dir, bool report) {
    if (dir.empty() || dir == "/") return;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::function<void(const std::string&)> onFile;
        if (report && OnRemoveTempfile) onFile = [this](const std::string& f) { OnRemoveTempfile(this, f); };
        RemoveBelow(fd, dir, onFile);
    }
    if (::rmdir(dir.c_str()) == 0 && report && OnRemoveTempfile) OnRemoveTempfile(this, dir);
}

bool TArc2Arc::Activate() {
    cancel_.store(false);
    extracted_ = packed_ = tested_ = 0;
    runErrors_ = 0;
    target_.clear();
    tarName_.clear();
    if (ArchiveFile().empty() || !ArcTypeIsValid(ArcType())) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return false;
    }
    if (NewArchive.empty()) {
        DoError(NewArchive, "", E_INVALIDNAME);
        return false;
    }
    if (!FormatCan(ArcType(), fcExtract) || !FormatCan(OutArcTypeToArcType(OutArcType), fcWrite)) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return false;
    }

    // Target names.
    std::string asked = NewArchive;  // the name the existing-target question is about
    if (OutArcType == tyTarGzip) {
        if (EndsWithNoCase(NewArchive, ".tgz"))
            tarName_ = NewArchive.substr(0, NewArchive.size() - 4) + ".tar";
        else if (NewArchive.size() >= 8 && EndsWithNoCase(NewArchive, ".tar.gz"))
            tarName_ = NewArchive.substr(0, NewArchive.size() - 3);
        else
            tarName_ = NewArchive;
        target_ = tarName_ + ".gz";
        asked = tarName_;
    } else {
        target_ = NewArchive;
    }

    if (SameFile(ArchiveFile(), target_) || SameFile(ArchiveFile(), asked)) {
        DoError(target_, "", 25191);
        return false;
    }
    // The question about an existing target. Nothing is removed here: the
    // old target is replaced only by a complete new one.
    if (OutArcMethod == amCreateNew && Exists(asked)) {
        if (ConfirmOverwrites) {
            if (!OnFileExists) return false;
            TOverwriteMode mode = OverwriteMode;
            OnFileExists(this, asked, mode);
            OverwriteMode = mode;
            if (IsCancelled() || mode == omSkip) return false;
        } else if (OverwriteMode == omSkip) {
            return false;
        }
    }

    if (OnElapsedTime) Timer.Start();
    // Work folders: the extracted files in TempDir, the new archive beside
    // the target (so that the final step is a rename on one file system).
    std::string tmp = TempDir;
    if (tmp.empty()) {
        const char* env = std::getenv("TMPDIR");
        tmp = env && *env ? env : "/tmp";
    }
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    std::string workDir = tmp + "/kvcv-XXXXXX";
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
    if (!mkdtemp(workDir.data())) {
        DoError(workDir, std::strerror(errno), E_CREATEDIR);
        return false;
    }
    std::string stage = FolderOfPath(target_) + "/.~kvcv-XXXXXX";
    if (!mkdtemp(stage.data())) {
        DoError(stage, std::strerror(errno), E_CREATEDIR);
        RemoveTree(workDir, true);
        return false;
    }
    const std::string files = workDir + "/files";
    const std::string workTarget = stage + "/" + LeafOf(OutArcType == tyTarGzip ? tarName_ : target_);
    const std::string workGz = OutArcType == tyTarGzip ? stage + "/" + LeafOf(target_) : std::string();

    bool ok = ::mkdir(files.c_str(), 0700) == 0;
    if (!ok) DoError(files, std::strerror(errno), E_CREATEDIR);
    ok = ok && Extract(files) && !IsCancelled();
    ok = ok && DropLinks(files, OutArcType == tyTar || OutArcType == tyTarGzip) && !IsCancelled();
    // Adding to an existing target: the copy is updated, the original stays
    // until the copy is complete.
    const std::string addTo = OutArcType == tyTarGzip ? tarName_ : target_;
    if (ok && OutArcMethod == amAddToArc && Exists(addTo)) {
        std::filesystem::copy_file(addTo, workTarget, ec);
        if (ec) {
            DoError(addTo, ec.message(), E_OPEN);
            ok = false;
        }
    }
    ok = ok && Pack(files, workTarget, workGz) && !IsCancelled();
    if (ok && IntegrityCheck) {
        ok = Test(workTarget) && !IsCancelled();
        if (ok && !workGz.empty()) ok = Test(workGz) && !IsCancelled();
    }
    if (ok) {
        if (::rename(workTarget.c_str(), (OutArcType == tyTarGzip ? tarName_ : target_).c_str()) != 0 ||
            (!workGz.empty() && ::rename(workGz.c_str(), target_.c_str()) != 0)) {
            DoError(target_, std::strerror(errno), E_OPEN);
            ok = false;
        }
    }

    RemoveTree(files, true);
    RemoveTree(workDir, true);
    RemoveTree(stage, false);
    if (OnElapsedTime) OnElapsedTime(this, Timer.Stop());
    return ok;
}

bool TArc2Arc::Extract(const std::string& into) {
    std::unique_ptr<TUnBase> ex = CreateExtractor(ArcType());
    if (!ex) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return false;
    }
    TUnBase& x = *ex;
    x.SetArchiveFile(ArchiveFile());
    if (x.ArchiveFile().empty() || !FormatCan(x.ArcType(), fcExtract)) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return false;
    }
    x.SetExtractDir(into);
    x.UseStoredDirs = true;
    x.CreateStoredDirs = true;
    x.FileSpec = FileSpec.empty() ? std::vector<std::string>{"*"} : FileSpec;
    x.RecurseDirs = true;
    x.Password = Password;
    x.Passwords = Passwords;
    x.PasswordAttempts = PasswordAttempts;
    x.DateAttribute = daFileDate;
    x.TranslateOemChar = TranslateOemChar;
    x.ConfirmOverwrites = false;
    x.OverwriteMode = omOverwrite;
    x.OnProgress = OnProgress;
    x.OnNextVolume = OnNextVolume;
    x.Pump = [this, &x]() {
        CallPump();
        if (IsCancelled() && !x.IsCancelled()) x.SetCancel(true);
    };
    if (OnGetPassword)
        x.OnGetPassword = [this](TDuvAvimon*, const std::string& n, std::string& pw, bool& again) {
            OnGetPassword(this, n, pw, again);
        };
    int errors = 0;
    int failed = 0;
    bool refused = false;  // the entry in hand was refused by the output gate
    x.OnError = [&](TDuvAvimon*, const std::string& f, const std::string& m, const std::string& v, int code) {
        if (code == E_USERCANCEL && IsCancelled()) return;
        // A refused password that a later answer makes good is no failure;
        // an entry that stays shut fails through OnEnd. An entry whose name
        // or link would lead out of the work folder is left out, with this
        // warning: it could not be unpacked anywhere safely either.
        if (code == E_INVALIDNAME) refused = true;
        else if (code != E_INVALIDPASSWORD) ++errors;
        if (OnError) OnError(this, f, m, v, code);
    };
    x.OnActivate = [this](TDuvAvimon*) {
        if (OnExtractActivate) OnExtractActivate(this);
    };
    x.OnDeactivate = [this](TDuvAvimon*) {
        if (OnExtractDeactivate) OnExtractDeactivate(this);
    };
    x.OnBegin = [this, &refused](TDuvAvimon*, const std::string& n, int count, bool& extract) {
        refused = false;
        if (OnExtractBegin) OnExtractBegin(this, n, count, extract);
    };
    x.OnEnd = [&](TDuvAvimon*, const std::string& n, bool pass) {
        if (!pass && !refused) ++failed;
        refused = false;
        if (OnExtractEnd) OnExtractEnd(this, n, pass);
    };
    if (auto* gz = dynamic_cast<TUnGZip*>(&x); gz && OnNestedTarFile)
        gz->OnNestedTarFile = [this](TDuvAvimon*, const std::string& n, bool& doUnTar) {
            OnNestedTarFile(this, n, doUnTar);
        };
    extracted_ = x.Extract();
    for (const auto& p : x.Passwords)
        if (std::find(Passwords.begin(), Passwords.end(), p) == Passwords.end()) Passwords.push_back(p);
    if (x.IsCancelled() && !IsCancelled()) cancel_.store(true);
    return !IsCancelled() && errors == 0 && failed == 0;
}

bool TArc2Arc::DropLinks(const std::string& root, bool keepLinks) {
    // Only folders, regular files and (where the target keeps them) links
    // are packed: a link would otherwise be followed, a pipe block the
    // packer.
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        const std::string dir = stack.back();
        stack.pop_back();
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string full = dir + "/" + n;
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(full);
            } else if (!S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && keepLinks)) {
                ::unlink(full.c_str());
                DoError(full.substr(root.size() + 1), S_ISLNK(st.st_mode) ? "a link is not stored in this kind of archive"
                                                                        : "not a regular file",
                        E_SKIPPED);
            }
        }
        closedir(d);
    }
    return true;
}

bool TArc2Arc::Pack(const std::string& root, const std::string& workTarget, const std::string& workGz) {
    const TArcType type = OutArcTypeToArcType(OutArcType);
    std::unique_ptr<TCompBase> w = CreateWriter(type);
    if (!w) {
        DoError(workTarget, "", E_INVALIDARC);
        return false;
    }
    w->SetArchiveFile(workTarget);
    w->DateAttribute = DateAttribute;
    w->RecurseDirs = true;
    w->Switch = swAdd;
    w->StoredDirNames = sdRelative;
    w->TranslateOemChar = TranslateOemChar;
    w->ExcludeSpec.clear();
    w->FileSpec = {root + "/*"};
    w->Attributes = Attributes;
    w->AttributesEx = AttributesEx;
    w->IncludeHiddenDirs = true;
    w->OverwriteMode = omOverwrite;
    switch (OutArcType) {
        case tyBh:
        case tyZip:
        case tyJar: w->CompressMethod = cmDeflate; break;
        case tyCab: w->CompressMethod = cmMsZip; break;
        case tyLzh: w->CompressMethod = cmFrozen6; break;
        case tyTar:
        case tyTarGzip: w->CompressMethod = cmTarred; break;
    }
    w->OnProgress = OnProgress;
    TCompBase& wr = *w;
    w->Pump = [this, &wr]() {
        CallPump();
        if (IsCancelled() && !wr.IsCancelled()) wr.SetCancel(true);
    };
    int errors = 0;
    int failed = 0;
    w->OnError = [&](TDuvAvimon*, const std::string& f, const std::string& m, const std::string& v, int code) {
        if (code == E_USERCANCEL && IsCancelled()) return;
        ++errors;
        if (OnError) OnError(this, f, m, v, code);
    };
    w->OnActivate = [this](TDuvAvimon*) {
        if (OnCompressActivate) OnCompressActivate(this);
    };
    w->OnDeactivate = [this](TDuvAvimon*) {
        if (OnCompressDeactivate) OnCompressDeactivate(this);
    };
    w->OnBegin = [this](TDuvAvimon*, const std::string& n, int count, bool& go) {
        if (OnCompressBegin) OnCompressBegin(this, n, count, go);
    };
    w->OnEnd = [&](TDuvAvimon*, const std::string& n, bool pass) {
        if (!pass) ++failed;
        if (OnCompressEnd) OnCompressEnd(this, n, pass);
    };
    packed_ = w->Compress();
    if (w->IsCancelled() && !IsCancelled()) cancel_.store(true);
    if (IsCancelled() || errors || failed || !Exists(workTarget)) return false;
    if (workGz.empty()) return true;
    auto* tar = dynamic_cast<TTar*>(w.get());
    if (!tar) return false;
    // The finished tar is compressed into the ".gz" name; the tar stays.
    tar->CompressMethod = cmTarGzip;
    tar->OnActivate = nullptr;
    tar->OnDeactivate = nullptr;
    tar->OnBegin = nullptr;
    tar->OnEnd = nullptr;
    tar->ArchiveNameChanged(workGz);
    return !IsCancelled() && errors == 0 && Exists(workGz);
}

bool TArc2Arc::Test(const std::string& archive) {
    TZipCheck c;
    c.SetArchiveFile(archive);
    if (c.ArchiveFile().empty() || !FormatCan(c.ArcType(), fcTest)) {
        DoError(archive, "", E_INVALIDARC);
        return false;
    }
    c.FileSpec = {"*"};
    c.RecurseDirs = true;
    c.UseStoredDirs = true;
    c.Passwords = Passwords;
    c.OnProgress = OnProgress;
    c.OnNextVolume = OnNextVolume;
    c.Pump = [this, &c]() {
        CallPump();
        if (IsCancelled() && !c.IsCancelled()) c.SetCancel(true);
    };
    int errors = 0;
    int failed = 0;
    c.OnError = [&](TDuvAvimon*, const std::string& f, const std::string& m, const std::string& v, int code) {
        if (code == E_USERCANCEL && IsCancelled()) return;
        ++errors;
        if (OnError) OnError(this, f, m, v, code);
    };
    if (OnGetPassword)
        c.OnGetPassword = [this](TDuvAvimon*, const std::string& n, std::string& pw, bool& again) {
            OnGetPassword(this, n, pw, again);
        };
    c.OnActivate = [this](TDuvAvimon*) {
        if (OnIntegrityActivate) OnIntegrityActivate(this);
    };
    c.OnDeactivate = [this](TDuvAvimon*) {
        if (OnIntegrityDeactivate) OnIntegrityDeactivate(this);
    };
    c.OnBegin = [this](TDuvAvimon*, const std::string& n, int, bool&) {
        if (OnIntegrityBegin) OnIntegrityBegin(this, n);
    };
    c.OnEnd = [this](TDuvAvimon*, const std::string& n, bool) {
        if (OnIntegrityEnd) OnIntegrityEnd(this, n);
    };
    c.OnStatus = [&](TDuvAvimon*, const std::string& n, bool pass) {
        if (!pass) ++failed;
        if (OnIntegrityStatus) OnIntegrityStatus(this, n, pass);
    };
    try {
        tested_ = c.Test();
    } catch (const std::exception&) {
        ++errors;
    }
    if (c.IsCancelled() && !IsCancelled()) cancel_.store(true);
    return errors == 0 && failed == 0;
}

}  // namespace kv
