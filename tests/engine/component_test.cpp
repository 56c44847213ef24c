// The component base: naming an archive detects its type, errors and
// cancellation are reported the one way every component reports them, and
// the volume state of multi-volume sets is set up from the name. Also the
// engine streams every component reads and writes through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/component.h"
#include "engine/errors.h"
#include "engine/stream32.h"
#include "support/test_support.h"

using namespace kv;

namespace {

struct ErrorLog {
    std::vector<std::tuple<int, std::string, std::string>> rows;  // code, ExtendedMsg, VolumeID
    void Attach(TDuvAvimon& c) {
        c.OnError = [this](TDuvAvimon*, const std::string&, const std::string& msg, const std::string& vol, int code) {
            rows.emplace_back(code, msg, vol);
        };
    }
};

TEST(Component, ArchiveFileAndArcType) {
    kvtest::TempDir dir;
    const std::string rar = (dir / "x.rar").string();
    kvtest::WriteFile(rar, "Rar!\x1A\x07" + std::string(64, '\0'));

    TDuvAvimon c;
    c.SetArcType(atZip);  // no archive: nothing happens
    EXPECT_EQ(c.ArcType(), atNA);

    c.SetArchiveFile(rar);
    EXPECT_EQ(c.ArchiveFile(), rar);  // "/" stays "/"
    EXPECT_EQ(c.ArcType(), atRar);
    c.SetArcType(atZip);              // readers re-detect instead of forcing
    EXPECT_EQ(c.ArcType(), atRar);

    std::filesystem::remove(rar);
    c.SetArcType(atRar);
    EXPECT_EQ(c.ArcType(), atFileOpenErr);

    c.SetArchiveFile(rar);  // missing: name cleared
    EXPECT_EQ(c.ArcType(), atNA);
    EXPECT_EQ(c.ArchiveFile(), "");

    c.SetArchiveFile(dir.path().string());  // a folder cannot be opened as a file
    EXPECT_EQ(c.ArcType(), atNA);

    // A FIFO is not read at all (opening it would wait for a writer).
    const std::string fifo = (dir / "pipe.zip").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    c.SetArchiveFile(fifo);
    EXPECT_EQ(c.ArcType(), atNA);
    c.SetArcType(atZip);
    EXPECT_EQ(c.ArcType(), atFileOpenErr);
}

TEST(Component, ErrorsAndCancellation) {
    TDuvAvimon c;
    ErrorLog log;
    log.Attach(c);

    c.DoError("f", "detail", E_OPEN);
    c.DoError("f", "", E_OPEN, "disk2");
    EXPECT_THROW(c.RaiseError("f", "", E_BADHEADER), E_RAISE);
    try {
        c.RaiseError("f", "", E_SEEK);
    } catch (const E_RAISE& e) {
        EXPECT_EQ(e.code(), E_SEEK);
        EXPECT_STREQ(e.what(), "Seek error");
    }
    c.SetCancel(true);                                     // reports 25443
    c.DoError("f", "", E_OPEN);                            // any code becomes 25443
    EXPECT_NO_THROW(c.RaiseError("f", "", E_BADHEADER));  // reported, not raised
    c.SetCancel(false);
    EXPECT_FALSE(c.IsCancelled());

    using Row = std::tuple<int, std::string, std::string>;
    const std::vector<Row> want = {
        {E_OPEN, "detail", "0"},    {E_OPEN, "", "disk2"},     {E_BADHEADER, "", "0"}, {E_SEEK, "", "0"},
        {E_USERCANCEL, "", "0"},    {E_USERCANCEL, "", "0"},   {E_USERCANCEL, "", "0"},
    };
    EXPECT_EQ(log.rows, want);

    TDuvAvimon silent;  // no handler: nothing to call, still no crash
    silent.DoError("f", "", E_OPEN);
}

TEST(Component, TimerIsPausedWhileTheErrorHandlerRuns) {
    TDuvAvimon c;
    c.OnError = [](TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    c.Timer.Start();
    c.DoError("f", "", E_OPEN);
    EXPECT_LT(c.Timer.Stop(), 0.1f);
}

TEST(Component, VolumeStateFromTheName) {
    kvtest::TempDir dir;
    struct Row {
        const char* name;
        std::string bytes;
        TArcType type;
        char letter;
        int counter;
    };
    const std::string arj = "\x60\xEA" + std::string(64, '\0');
    const std::string rar = "Rar!\x1A\x07" + std::string(64, '\0');
    const std::string ace = std::string("\0\0\0\0\0\0\0**ACE**", 14) + std::string(64, '\0');
    const Row rows[] = {
        {"x.arj", arj, atArj, 'a', 1},
        {"x.a01", arj, atArj, 'a', 2},
        {"x.b12", arj, atArj, 'b', 13},
        {"x", arj, atArj, 'a', 1},        // no extension: "Arj" has no digits
        {"x.rar", rar, atRar, 'q', 0},
        {"x.r00", rar, atRar, 'r', 1},
        {"x.ace", ace, atAce, 'C', 0},
        {"x.c05", ace, atAce, 'c', 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto p = dir / r.name;
        kvtest::WriteFile(p, r.bytes);
        TDuvAvimon c;
        c.SetArchiveFile(p.string());
        ASSERT_EQ(c.ArcType(), r.type);
        EXPECT_EQ(c.VolumeLetter, r.letter);
        EXPECT_EQ(c.VolumeCounter, r.counter);
        std::filesystem::remove(p);
    }
}

TEST(Component, EncryptionTypeOfTheCurrentEntry) {
    TDuvAvimon c;
    EXPECT_EQ(c.EncryptionType(), 0);
    c.Encrypted = true;
    EXPECT_EQ(c.EncryptionType(), 2);
    c.LastExtraId = 0x9901, c.AesVendorVersion = 2, c.AesStrength = 3;
    EXPECT_EQ(c.EncryptionType(), 8);
}

}  // namespace

namespace {

TEST(Streams, FileOpenCreateAndShortReads) {
    kvtest::TempDir dir;
    const std::string path = (dir / "s.bin").string();
    try {
        TFileStream32 missing(path, fmOpenRead | fmShareDenyWrite);
        ADD_FAILURE() << "opened a missing file";
    } catch (const EStreamError& e) {
        EXPECT_EQ(e.err(), ENOENT);
    }
    {
        TFileStream32 out(path, fmCreate);
        out.WriteBuffer("0123456789", 10);
        EXPECT_EQ(out.Size(), 10);
    }
    {
        TFileStream32 out(path, fmCreate);  // truncates
        EXPECT_EQ(out.Size(), 0);
        out.WriteBuffer("abc", 3);
        out.Close();
    }
    TFileStream32 in(path, fmOpenRead | fmShareDenyNone);
    char buf[8] = {};
    in.Seek(1, SeekOrigin::Begin);
    EXPECT_EQ(in.Read(buf, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "bc");
    in.SetPosition(0);
    EXPECT_THROW(in.ReadBuffer(buf, 4), EStreamError);  // only 3 bytes there
    EXPECT_THROW(TFileStream32(dir.path().string(), fmOpenRead), EStreamError);
}

TEST(Streams, CopyFromStepsAndStopsWhenCancelled) {
    TMemoryStream32 src;
    src.SetSize(3 * TStream32::kCopyStep + 5);
    src.SetPosition(src.Size());  // count 0 copies the whole source from its start anyway
    TMemoryStream32 dst;
    std::vector<std::int64_t> progress;
    dst.Progress = [&](std::int64_t done) { progress.push_back(done); };
    EXPECT_EQ(dst.CopyFrom(src, 0), src.Size());
    EXPECT_EQ(progress, (std::vector<std::int64_t>{TStream32::kCopyStep, 2 * TStream32::kCopyStep,
                                                   3 * TStream32::kCopyStep, src.Size()}));

    std::atomic<bool> cancel{false};
    TMemoryStream32 dst2;
    dst2.CancelFlag = &cancel;
    dst2.Pump = [&] { cancel = true; };  // the user presses Cancel during the first step
    src.SetPosition(0);
    EXPECT_EQ(dst2.CopyFrom(src, src.Size()), TStream32::kCopyStep);
}

}  // namespace
