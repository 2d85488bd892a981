// Paths and directories: the executable's directory, the native separator,
// existence tests, the current directory and the private runtime directory
// that holds the module's sockets. All functions may be called from any
// thread; the current directory, though, is one for the whole process.
#pragma once

#include <string>
#include <string_view>

namespace korva::platform {

// The separator of path components on this platform.
constexpr char NativeSeparator() { return '/'; }

// The directory that holds the running executable (from /proc/self/exe), with
// no trailing separator; empty when it cannot be found.
std::string ExecutableDirectory();

// The server root as modules should see it: $KORVA_ROOT when set and not
// empty (korvad sets it for a root given with --root), else the directory of
// the running executable, which is the server root in a normal installation.
std::string ServerRoot();

// `dir` and `name` joined by exactly one separator; either may be empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// PathFileExistsA: true for files and directories alike (links followed).
bool FileExists(const std::string& path);
// GetFileAttributesA succeeding with FILE_ATTRIBUTE_DIRECTORY.
bool IsDirectory(const std::string& path);
// FileExists and not IsDirectory, asked in one look.
bool IsFileNotDirectory(const std::string& path);

// The process's current directory; empty (errno set) when it cannot be read.
std::string CurrentDirectory();
// Changes the process's current directory; false with errno set on failure.
bool SetCurrentDirectory(const std::string& path);

// Creates `path` and its missing parents with mode 0700. An existing path
// must be a directory. False with errno set on failure.
bool MakePrivateDirectory(const std::string& path);

// The directory for the sockets of this server, created 0700 when missing:
// $KORVA_RUNTIME_DIR, else one directory per server root (named by the first
// 12 hex digits of the MD5 of ServerRoot()'s real path) under
// $XDG_RUNTIME_DIR/korva, else under /tmp/korva-<uid>. Those must belong to
// this user and be closed to others (a shared /tmp must not hand us someone
// else's directory); $KORVA_RUNTIME_DIR is the administrator's choice and is
// taken as it is. Empty with errno set on failure.
std::string RuntimeDirectory();

}  // namespace korva::platform
