// The Makefile's targets configure a build directory only when it needs it, and configuring
// the project does not warn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qwtest::read_text;
using qwtest::write_text;

// Runs argv with env added to the environment and waits up to limit. A spawn error becomes a
// runtime_error; a failing exit status is returned for the caller to check.
qw::RunOutput run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                  std::chrono::seconds limit) {
    qw::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_set = std::move(env);
    auto r = qw::run_to_end(o, "", limit);
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(r).value();
}

// A cmake that only writes down how it was called.
struct RecordingCmake {
    RecordingCmake() {
        fs::create_directories(bin);
        // The script appends its arguments as one line to calls, so every cmake call, whether it
        // configures or builds, leaves one line.
        write_text(bin / "cmake", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\n");
        fs::permissions(bin / "cmake", fs::perms::owner_all);
    }
    // Puts the recording cmake ahead of the inherited PATH, so make finds it first.
    std::string path() const { return bin.string() + ":" + std::getenv("PATH"); }
    // The calls that configured (the others build).
    std::vector<std::string> configures() const {
        std::vector<std::string> out;
        if (!fs::exists(calls)) return out;
        std::string all = read_text(calls);
        // Keeps only lines that start with "-S ", which are the configure calls.
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            if (all.compare(at, 3, "-S ") == 0) out.push_back(all.substr(at, nl - at));
        return out;
    }
    qwtest::TempDir dir;
    fs::path bin = dir.path / "bin", calls = dir.path / "calls";
};

// Fakes an earlier configure: a cache holding the given entries and, optionally, build.ninja.
// Leaving build.ninja out stands for a configure that stopped before generating.
void configured_as(const fs::path& build, const std::string& cache, bool with_ninja_file) {
    fs::create_directories(build);
    write_text(build / "CMakeCache.txt", "# This is the CMakeCache file.\n" + cache);
    if (with_ninja_file) write_text(build / "build.ninja", "# nothing to do\n");
}

TEST(MakeTargets, ConfigureOnlyADirectoryThatNeedsIt) {
    const std::string debug_cache = "CMAKE_BUILD_TYPE:STRING=Debug\nQW_SANITIZE:BOOL=ON\nQW_TSAN:BOOL=OFF\n";
    struct Case {
        const char* name;
        const char* target;
        std::optional<std::string> cache;  // none: a directory never configured
        bool ninja_file;
        bool configures;
    };
    // Each case gives a directory's prior state and whether make must configure it again. For
    // example, a debug cache with QW_SANITIZE OFF differs from the debug target's options, so it
    // configures.
    const std::vector<Case> cases = {
        {"fresh clone", "debug", std::nullopt, false, true},
        {"configured alike", "debug", debug_cache, true, false},
        {"configured without sanitizers", "debug",
         "CMAKE_BUILD_TYPE:STRING=Debug\nQW_SANITIZE:BOOL=OFF\n", true, true},
        {"option missing from the cache", "debug", "CMAKE_BUILD_TYPE:STRING=Debug\n", true, true},
        {"configure stopped before generating", "debug", debug_cache, false, true},
        {"release configured alike", "release",
         "CMAKE_BUILD_TYPE:STRING=Release\nQW_TESTS:BOOL=OFF\nQW_BENCH:BOOL=OFF\n", true, false},
        {"release over a debug cache", "release", debug_cache, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCmake cmake;
        qwtest::TempDir builds;
        fs::path build = builds.path / c.target;
        if (c.cache) configured_as(build, *c.cache, c.ninja_file);
        // The Makefile variable that chooses the build directory for this target, pointing it at
        // the temporary one.
        std::string dir_var = std::string(c.target) == "debug" ? "DEBUG_DIR=" : "RELEASE_DIR=";
        auto r = run({"make", "-s", "-C", qwtest::source_path("").string(), dir_var + build.string(), "JOBS=1", c.target},
                     {{"PATH", cmake.path()}}, std::chrono::seconds(60));
        ASSERT_TRUE(r.status.success()) << r.out << r.err;
        auto configures = cmake.configures();
        if (c.configures) {
            // Exactly one configure call, aimed at this build directory.
            ASSERT_EQ(configures.size(), 1u);
            EXPECT_NE(configures[0].find("-B " + build.string()), std::string::npos) << configures[0];
        } else {
            EXPECT_TRUE(configures.empty()) << configures[0];
        }
    }
}

// Configured for real, with the popup's QML module: CMake and Qt have nothing to warn about.
TEST(MakeTargets, ConfiguringWarnsOfNothing) {
    qwtest::TempDir build;
    auto r = run({"cmake", "-S", qwtest::source_path("").string(), "-B", build.path.string(), "-G", "Ninja",
                  "-DCMAKE_BUILD_TYPE=Release", "-DQW_TESTS=OFF", "-DQW_BENCH=OFF"},
                 {}, std::chrono::seconds(100));
    ASSERT_TRUE(r.status.success()) << r.err;
    // Any "Warning" on stderr fails the test.
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
}

}  // namespace
