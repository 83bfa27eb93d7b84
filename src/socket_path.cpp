#include "socket_path.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qw {

fs::path runtime_dir() {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR")) return fs::path(x);
    if (const char* t = std::getenv("TMPDIR")) return fs::path(t);
    return fs::path("/tmp");
}

fs::path socket_path() { return runtime_dir() / "quillwing.sock"; }

Result<UniqueFd> connect_own_socket(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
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
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(os_error(errno));
    if (cred.uid != ::getuid()) return fail(os_error(EACCES));
    return fd;
}

}  // namespace qw
