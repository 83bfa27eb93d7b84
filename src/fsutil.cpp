/*
 * Wraps POSIX file calls in Result and Status: whole-file reads, a check that an opened file is a
 * regular file of this effective user, and whole-file replacement through a temporary sibling that
 * is renamed over the target. write_file_atomic and remove_stale_temp_copies share
 * resolve_link_target, temp_dir_of and temp_prefix_of, so the clean-up matches exactly the names
 * the writer creates, beside the same symlink-resolved target. open_own_regular_file checks the
 * descriptor it opened with fstat, not the name, so the status judged is that of the file actually
 * opened.
 */
#include "fsutil.hpp"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.hpp"
#include "unique_fd.hpp"

namespace fs = std::filesystem;

namespace qw {

// Reads in 64 KiB chunks until read returns 0; EINTR is retried, and any other error drops the
// partial data and returns the OS error. UniqueFd closes the descriptor on every return.
Result<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(os_error(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

OwnFileFault own_file_fault(const struct stat& st, OwnFileLinks links) noexcept {
    // The checks run in order, so a directory owned by another user reports not_regular, not
    // other_owner.
    if (!S_ISREG(st.st_mode)) return OwnFileFault::not_regular;
    if (st.st_uid != ::geteuid()) return OwnFileFault::other_owner;
    // Link count matters only with OwnFileLinks::one: an own regular file with st_nlink 2 passes
    // with any.
    if (links == OwnFileLinks::one && st.st_nlink != 1) return OwnFileFault::extra_links;
    return OwnFileFault::none;
}

std::string own_file_fault_text(OwnFileFault fault, const struct stat& st) {
    switch (fault) {
    case OwnFileFault::none: break;
    case OwnFileFault::not_regular: return "不是普通文件";
    case OwnFileFault::other_owner: return "属于其他用户（uid " + std::to_string(st.st_uid) + "）";
    case OwnFileFault::extra_links: return "有 " + std::to_string(st.st_nlink) + " 个硬链接";
    }
    // Reached only for none, which gives an empty string.
    return {};
}

int open_own_regular_file(const char* path, int flags, mode_t mode, OwnFileStatus* status,
                          OwnFileLinks links) noexcept {
    if (status) *status = OwnFileStatus{};
    int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // errno is saved because close may overwrite it, so the caller sees fstat's error.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    OwnFileFault fault = own_file_fault(st, links);
    // Filled before the fault check, so a refused file still reports its status.
    if (status) *status = OwnFileStatus{fault, st};
    if (fault != OwnFileFault::none) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

namespace {

// Follows a chain of symbolic links to the path that finally holds the data (which may not
// exist yet, for a dangling link).
fs::path resolve_link_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return path;
        // A relative target is taken from the link's directory: link "a/b" pointing to "c" gives
        // "a/c". An unreadable link, or 40 hops without reaching a non-link, returns the path
        // reached so far.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Where write_file_atomic writes its temporary copy of `target`, and the prefix of its name
// (the template ends with six characters that mkostemp fills in). The "tmp-" mark keeps the
// copies apart from the user's own files beside the target, such as ".config.toml.backup":
// the clean-up removes only names that carry it.
fs::path temp_dir_of(const fs::path& target) {
    fs::path dir = target.parent_path();
    // A bare file name has an empty parent, so "." keeps the copy in the current directory.
    return dir.empty() ? fs::path(".") : dir;
}
// For "config.toml" this gives ".config.toml.tmp-", and the template ".config.toml.tmp-XXXXXX".
std::string temp_prefix_of(const fs::path& target) { return "." + target.filename().string() + ".tmp-"; }
constexpr size_t kTempSuffix = 6;

// mkostemp fills its six characters from letters and digits only.
bool temp_suffix(std::string_view s) {
    if (s.size() != kTempSuffix) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // A partial write drops the bytes written and loops for the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status write_file_atomic(const fs::path& path, std::string_view data, mode_t new_mode) {
    // Resolved first, so the rename replaces the file the link points to and the link itself
    // stays.
    fs::path target = resolve_link_target(path);
    fs::path dir = temp_dir_of(target);

    mode_t mode = new_mode;
    struct stat st{};
    // Any stat failure, not only a missing file, falls back to new_mode.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    std::string tmpl = (dir / (temp_prefix_of(target) + std::string(kTempSuffix, 'X'))).string();
    // mkostemp replaces the XXXXXX inside tmpl in place, so tmpl then holds the real name that
    // cleanup and rename use.
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return fail(os_error(errno));
    auto cleanup = [&] { ::unlink(tmpl.c_str()); };
    // The mode is set before any data is written, so the file has its final mode when it takes the
    // target's name.
    if (::fchmod(fd.get(), mode) != 0) {
        int e = errno;
        cleanup();
        return fail(os_error(e));
    }
    if (auto r = write_all(fd.get(), data); !r) {
        cleanup();
        return r;
    }
    // Flushed before the rename, so the name never points at content not yet on disk.
    if (::fsync(fd.get()) != 0) {
        int e = errno;
        cleanup();
        return fail(os_error(e));
    }
    fd.reset();
    // The temporary file sits in the target's own directory, so the rename stays on one file
    // system and replaces the target in one step.
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        int e = errno;
        cleanup();
        return fail(os_error(e));
    }
    return {};
}

void remove_stale_temp_copies(const fs::path& path, std::chrono::seconds min_age) {
    fs::path target = resolve_link_target(path);
    std::string prefix = temp_prefix_of(target);
    std::error_code ec;
    fs::directory_iterator it(temp_dir_of(target), ec), end;
    time_t now = ::time(nullptr);
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Exactly six letters or digits must follow the prefix: ".config.toml.tmp-backup1" (seven
        // characters) is skipped.
        if (!name.starts_with(prefix) || !temp_suffix(std::string_view(name).substr(prefix.size()))) continue;
        struct stat st{};
        // lstat does not follow links, so a symlink with a matching name is never unlinked.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        // With min_age 3600 s, a copy changed 600 s ago is kept, since 600 < 3600.
        if (now - st.st_mtime < min_age.count()) continue;
        ::unlink(it->path().c_str());
    }
}

Status create_directories(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    std::error_code ec;
    // An existing directory ends the recursion early; otherwise the ancestors are created first,
    // outermost down.
    if (fs::is_directory(dir, ec)) return {};
    // The root is its own parent, which stops the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = create_directories(dir.parent_path(), mode); !r) return r;
    }
    // EEXIST is accepted, so a directory created between the check and mkdir is not an error.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error(errno));
    return {};
}

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

std::string program_beside_self(const std::string& name) {
    std::error_code ec;
    // The link to the running executable on Linux; on any failure the bare name is returned for a
    // PATH search.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path beside = self.parent_path() / name;
        if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
    }
    return name;
}

}  // namespace qw
