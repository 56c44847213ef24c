// Shared helpers of the test programs: temporary folders, the shared
// fixtures folder, running external programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

namespace fs = std::filesystem;

// A fresh folder under the system temporary path, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// The shared fixtures folder, or an empty path when it is absent.
fs::path FixturesDir();

// Writes bytes to a file, creating its folders.
void WriteFile(const fs::path& p, const std::string& bytes);
std::string ReadFile(const fs::path& p);

// Gives a file a fixed modification time (local time); use an even number
// of seconds where a DOS date-time must hold it exactly.
void SetMTime(const fs::path& p, int year, int month, int day, int hour, int minute, int second);

// n bytes of seeded random data (incompressible, reproducible).
std::string Noise(std::size_t n, unsigned seed);

// True when the program is found on PATH.
bool HaveProgram(const std::string& name);

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// Runs argv[0] with the arguments (no shell) in cwd (empty: current folder).
RunResult Run(const std::vector<std::string>& argv, const fs::path& cwd = {}, const std::string& input = {});

}  // namespace kvtest

// Skips the current test when a fixture folder or program is missing.
#define KV_REQUIRE_FIXTURES()                                                              \
    do {                                                                                   \
        if (kvtest::FixturesDir().empty())                                                 \
            GTEST_SKIP() << "shared fixtures folder not found (set KV_FIXTURES_DIR)";      \
    } while (0)
#define KV_REQUIRE_PROGRAM(name)                                                           \
    do {                                                                                   \
        if (!kvtest::HaveProgram(name)) GTEST_SKIP() << "program '" << (name) << "' is not installed"; \
    } while (0)
