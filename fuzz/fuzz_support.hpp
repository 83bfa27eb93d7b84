// Shared by the fuzz targets: a private configuration directory for the targets that work on
// real files, and a check that reports the failed property and aborts, so that libFuzzer
// keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qw::fuzz {

[[noreturn]] inline void property_failed(const char* what, std::string_view detail) {
    std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

#define QW_FUZZ_CHECK(cond, detail)                               \
    do {                                                          \
        if (!(cond)) ::qw::fuzz::property_failed(#cond, (detail)); \
    } while (0)

// Points XDG_CONFIG_HOME at a fresh directory (on tmpfs where there is one, since every save
// is flushed to disk) and returns the program's own directory inside it.
inline std::filesystem::path private_config_home() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/qw-fuzz-XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    std::filesystem::create_directories(std::filesystem::path(dir) / "quillwing");
    return std::filesystem::path(dir) / "quillwing";
}

}  // namespace qw::fuzz
