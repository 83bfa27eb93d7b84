/*
 * Computes the runtime directory and the socket path the same way in every program, prepares the
 * fallback directory with owner and mode checks for the daemon, and connects clients only when the
 * peer runs as the same user. runtime_dir and socket_path touch nothing on disk.
 * prepare_runtime_dir is the only function that creates or inspects the directory.
 * connect_own_socket checks the peer's credentials only after the connection succeeds.
 */
#include "socket_path.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fsutil.hpp"

namespace fs = std::filesystem;

namespace qw {

namespace {
fs::path temp_dir() {
    if (const char* t = std::getenv("TMPDIR")) return fs::path(t);
    return fs::path("/tmp");
}

fs::path fallback_runtime_dir() { return temp_dir() / ("quillwing-" + std::to_string(::getuid())); }
}  // namespace

fs::path runtime_dir() {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR")) return fs::path(x);
    return fallback_runtime_dir();
}

Result<fs::path> prepare_runtime_dir() {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR")) return fs::path(x);
    fs::path dir = fallback_runtime_dir();
    auto refuse = [&](ErrorChain why) {
        return fail(std::move(why).context("运行时目录不可用（须为本用户所有、权限 0700 的目录）: " + display_path(dir)));
    };
    // EEXIST is accepted because the directory may be left from an earlier run; the checks below
    // decide whether it is usable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse(os_error(errno));
    struct stat st{};
    // lstat, not stat: a symbolic link at that name is seen as a link and refused by the directory
    // test, instead of being followed.
    if (::lstat(dir.c_str(), &st) != 0) return refuse(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return refuse(ErrorChain("not a directory"));
    if (st.st_uid != ::getuid()) return refuse(ErrorChain("owned by uid " + std::to_string(st.st_uid)));
    // The mask 07777 keeps the setuid, setgid and sticky bits too, so a directory with mode 0755
    // or 1700 is refused, e.g. with the error "mode 0755".
    if ((st.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(ErrorChain(std::string("mode ") + mode));
    }
    return dir;
}

fs::path socket_path() { return runtime_dir() / "quillwing.sock"; }

Result<UniqueFd> connect_own_socket(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // The path and its terminating NUL must both fit in sun_path, so a path exactly as long as
    // sun_path is refused.
    if (p.size() >= sizeof addr.sun_path) return fail(os_error(ENAMETOOLONG));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error(errno));
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(os_error(errno));
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the listening peer's credentials as the kernel recorded them; any other
    // uid is reported as EACCES.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(os_error(errno));
    if (cred.uid != ::getuid()) return fail(os_error(EACCES));
    return fd;
}

}  // namespace qw
