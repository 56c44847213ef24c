// TArchiveLock: serialises updates of one archive between processes.
//
// Contract:
//  - An update holds an advisory lock (flock) from before it reads the old
//    archive until its result is committed. A second update of the same
//    archive, in this or any other process that uses this lock, waits (or is
//    refused, when asked not to wait); readers are never blocked.
//  - An existing archive is locked on its own file. The commit renames a new
//    file over the path, so a waiter that finally gets the lock checks that
//    the path still names the file it locked, and starts again on the new
//    one when it does not.
//  - An archive that does not exist yet is locked through its folder (two
//    new archives in one folder are therefore written one after the other);
//    once the folder lock is held and the archive has appeared meanwhile, the
//    lock moves to the archive.
//  - Waiting polls: between tries the pump runs and the cancel test is asked,
//    so a window stays responsive and can abort the wait.
#pragma once

#include <functional>
#include <string>

namespace kv {

class TArchiveLock {
public:
    enum TResult { lrLocked, lrBusy, lrCancelled, lrFailed };

    TArchiveLock() = default;
    ~TArchiveLock() { Release(); }
    TArchiveLock(const TArchiveLock&) = delete;
    TArchiveLock& operator=(const TArchiveLock&) = delete;

    // wait false: lrBusy at once when another update holds the lock.
    // onWait is called once, when waiting begins. lrFailed sets errno.
    TResult Acquire(const std::string& archivePath, bool wait, const std::function<void()>& pump,
                    const std::function<bool()>& cancelled, const std::function<void()>& onWait);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace kv
