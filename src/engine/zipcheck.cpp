/*
 * Tests an archive by running an extractor made for its format. Test checks that the format can be
 * tested and that OnStatus is set. It copies its own settings into the extractor and wraps each of
 * its handlers so they get this object, with the current entry's fields copied onto it. It counts
 * the entries that pass, runs the extractor's test, and copies the totals back. It then reports
 * the elapsed time and returns the count.
 */
#include "engine/zipcheck.h"

#include "engine/errors.h"
#include "engine/format_registry.h"

namespace kv {

namespace {

// Handlers read the entry from Sender; the tester shows the extractor's.
void CopyEntry(TDuvAvimon& to, const TDuvAvimon& from) {
    // Copied field by field so a handler reading the tester sees the entry the extractor is on.
    to.FileName = from.FileName;
    to.FileDate = from.FileDate;
    to.DosFileDate = from.DosFileDate;
    to.VersionMadeBy = from.VersionMadeBy;
    to.VersionNeeded = from.VersionNeeded;
    to.CRC = from.CRC;
    to.Encrypted = from.Encrypted;
    to.PackSize = from.PackSize;
    to.UnpackSize = from.UnpackSize;
    to.Ratio = from.Ratio;
    to.MethodName = from.MethodName;
    to.MethodCode = from.MethodCode;
    to.InternalAttr = from.InternalAttr;
    to.ExternalAttr = from.ExternalAttr;
    to.VolumeName = from.VolumeName;
    to.EncryptionMethod = from.EncryptionMethod;
}

}  // namespace

int TZipCheck::Test() {
    // The registry says what can be tested; the window's own test command
    // keeps its narrower rule (ArcTypeCanTest).
    if (ArchiveFile().empty() || !FormatCan(ArcType(), fcTest)) {
        // Returns 0 passed entries; the error handler has been told why.
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return 0;
    }
    if (!OnStatus) {
        DoError(ArchiveFile(), "OnStatus", E_REQUIREDEVENT);
        return 0;
    }
    // Clears a cancel left from an earlier run.
    cancel_.store(false);
    if (OnElapsedTime) Timer.Start();

    std::unique_ptr<TUnBase> ex = CreateExtractor(ArcType());
    if (!ex) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return 0;
    }
    TUnBase& x = *ex;
    x.SetArchiveFile(ArchiveFile());
    x.FileSpec = FileSpec;
    x.ExcludeSpec = ExcludeSpec;
    x.Password = Password;
    x.Passwords = Passwords;
    x.PasswordAttempts = PasswordAttempts;
    x.RecurseDirs = RecurseDirs;
    x.TranslateOemChar = TranslateOemChar;
    x.CreateStoredDirs = false;
    x.UseStoredDirs = false;

    // passed lives on this stack frame; the OnEnd lambda writes it only while x.Test runs.
    int passed = 0;
    if (OnBegin)
        x.OnBegin = [this](TDuvAvimon* s, const std::string& n, int c, bool& e) {
            CopyEntry(*this, *s);
            OnBegin(this, n, c, e);
        };
    if (OnActivate) x.OnActivate = [this](TDuvAvimon*) { OnActivate(this); };
    if (OnDeactivate) x.OnDeactivate = [this](TDuvAvimon*) { OnDeactivate(this); };
    // Always installed, even without OnError, so a cancel this tester started is not reported
    // twice.
    x.OnError = [this](TDuvAvimon*, const std::string& f, const std::string& m, const std::string& v, int code) {
        // Our own cancel was reported already when it was set.
        if (code == E_USERCANCEL && IsCancelled()) return;
        if (OnError) OnError(this, f, m, v, code);
    };
    if (OnGetPassword)
        x.OnGetPassword = [this](TDuvAvimon* s, const std::string& n, std::string& pw, bool& again) {
            CopyEntry(*this, *s);
            OnGetPassword(this, n, pw, again);
        };
    if (OnNextVolume)
        x.OnNextVolume = [this](TDuvAvimon*, std::string& n, int id, bool ex2, bool& c) {
            OnNextVolume(this, n, id, ex2, c);
        };
    if (OnProgress) x.OnProgress = [this](TDuvAvimon*, int f, int a) { OnProgress(this, f, a); };
    if (OnCorruptZipHeader)
        x.OnCorruptZipHeader = [this](TDuvAvimon*, std::uint8_t h, bool& c) { OnCorruptZipHeader(this, h, c); };
    // Passed through unwrapped, unlike the others.
    if (OnFileExists) x.OnFileExists = OnFileExists;
    x.OnEnd = [this, &passed](TDuvAvimon* s, const std::string& n, bool pass) {
        CopyEntry(*this, *s);
        if (pass) ++passed;
        // OnStatus is called for every finished entry; its presence was checked above.
        OnStatus(this, n, pass);
        if (OnEnd) OnEnd(this, n, pass);
    };
    x.Pump = [this, &x] {
        CallPump();
        // Forwards the tester's cancel to the extractor once, on the first pump after it is set.
        if (IsCancelled() && !x.IsCancelled()) x.SetCancel(true);
    };

    x.Test();

    // Results are copied back only after x.Test returns.
    Passwords = x.Passwords;
    NumFiles = x.NumFiles;
    TotalPackSize = x.TotalPackSize;
    TotalUnpackSize = x.TotalUnpackSize;
    if (OnElapsedTime) OnElapsedTime(this, Timer.Stop());
    return passed;
}

}  // namespace kv
