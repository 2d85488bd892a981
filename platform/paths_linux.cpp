/*
 * Finds the server's places on Linux: the executable's directory, the server root (KORVA_ROOT when
 * set and non-empty, else that directory) and a runtime directory for sockets, plus thin stat,
 * getcwd, chdir and mkdir wrappers. RuntimeDirectory builds on the rest. It picks a base under
 * KORVA_RUNTIME_DIR, XDG_RUNTIME_DIR or /tmp and checks the ownership of what it made. It then
 * adds a subdirectory named by the first 12 hex digits of Md5Hex of the resolved server root.
 * Failures come back as empty strings or false.
 */
#include "platform/paths.h"

#include <limits.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/md5.h"

namespace korva::platform {

std::string ExecutableDirectory() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink neither terminates the text nor reports truncation, so a result that fills the
        // whole buffer may be cut: the loop doubles the buffer (4096, 8192, ...) and reads again
        // until the link fits with room to spare.
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<std::size_t>(n));
            // An executable replaced while it runs reads "<path> (deleted)".
            constexpr std::string_view kDeleted = " (deleted)";
            if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos) return {};
            // A program directly under the root, e.g. "/korva", yields "/" rather than an empty
            // string; every other result has no trailing slash.
            return slash == 0 ? "/" : path.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string ServerRoot() {
    const char* root = std::getenv("KORVA_ROOT");
    if (root && *root) return root;
    return ExecutableDirectory();
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (name.empty()) return out;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // Leading slashes of name are already stripped and one is added only when dir lacks it, so
    // "/root/" with "/x" gives "/root/x"; dir is non-empty here, so back() is valid.
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a file counts and a dangling link does not; the
    // empty path is refused before any system call.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFileNotDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string CurrentDirectory() {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return {};
    std::string out(cwd);
    std::free(cwd);
    return out;
}

bool SetCurrentDirectory(const std::string& path) { return ::chdir(path.c_str()) == 0; }

bool MakePrivateDirectory(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == ENOENT) {  // a parent is missing: make it first
        std::string parent = path;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        const std::size_t slash = parent.rfind('/');
        // A path with no slash, or whose only slash is the leading one, has no parent to make; the
        // call fails with mkdir's ENOENT still in errno.
        if (slash == std::string::npos || slash == 0) return false;
        if (!MakePrivateDirectory(parent.substr(0, slash))) return false;
        if (::mkdir(path.c_str(), 0700) == 0) return true;
    }
    // EEXIST is accepted only when the existing entry is a directory, and such a directory is
    // returned as is, without looking at its mode.
    if (errno != EEXIST) return false;
    if (!IsDirectory(path)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

namespace {

// A directory we made in a place others may write to: it must be a real
// directory of ours, and nobody else may enter it.
bool CheckOwnDirectory(const std::string& dir) {
    struct stat st {};
    // lstat, not stat: a symbolic link put in place of the directory is refused as ENOTDIR instead
    // of being followed.
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    // Group or other permission bits are cleared with chmod rather than refused; only a failing
    // chmod fails the check.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

std::string RuntimeDirectory() {
    const char* own = std::getenv("KORVA_RUNTIME_DIR");
    // An explicit directory is made with its parents and returned as written, with neither the
    // ownership check nor a per-root subdirectory.
    if (own && *own) return MakePrivateDirectory(own) ? std::string(own) : std::string();

    std::string dir;
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg && IsDirectory(xdg)) {
        dir = JoinPath(xdg, "korva");
    } else {
        dir = "/tmp/korva-" + std::to_string(::geteuid());
    }
    // mkdir cannot tell our old directory from someone else's entry, so EEXIST passes here and
    // CheckOwnDirectory decides.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    if (!CheckOwnDirectory(dir)) return {};

    // One directory per server root: two servers on different roots never
    // meet at a socket path. The real path, so that a root reached through
    // a link is still the same root.
    std::string root = ServerRoot();
    // When realpath fails, the root is hashed as written.
    if (char* real = ::realpath(root.c_str(), nullptr)) {
        root = real;
        std::free(real);
    }
    dir = JoinPath(dir, Md5Hex(root).substr(0, 12));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return CheckOwnDirectory(dir) ? dir : std::string();
}

}  // namespace korva::platform
