// What a running process holds, read from /proc: resident memory (now and at its peak), threads,
// open descriptors, its children, and those of them that ended without being reaped.
// Header-only, no test framework, so the benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qwtest {

struct ProcUsage {
    long rss_kib = 0;
    long peak_kib = 0;  // the most it was ever resident (VmHWM)
    long threads = 0;
    long fds = 0;
    long children = 0;
    long zombies = 0;
};

inline ProcUsage proc_usage(pid_t pid) {
    namespace fs = std::filesystem;
    ProcUsage u;
    fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::ifstream status(proc / "status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") status >> u.rss_kib;
        else if (key == "VmHWM:") status >> u.peak_kib;
        else if (key == "Threads:") status >> u.threads;
        std::getline(status, key);
    }
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) ++u.fds;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        std::string stat(buf, static_cast<size_t>(n));
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        if (std::atol(stat.c_str() + close + 4) != pid) continue;
        ++u.children;
        if (stat[close + 2] == 'Z') ++u.zombies;
    }
    return u;
}

}  // namespace qwtest
