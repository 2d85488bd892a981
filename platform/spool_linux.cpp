/*
 * Creates nameless files with O_TMPFILE or, where the file system or kernel rejects that flag,
 * with mkostemp followed by an immediate unlink; both give mode 0600. The other methods use
 * positional pread and pwrite, so calls share no file offset.
 */
#include "platform/spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace korva::platform {

std::unique_ptr<SpoolFile> SpoolFile::Create(const std::string& dir, int* error) {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // File systems without O_TMPFILE: a named file, unlinked at once.
        std::string pattern = dir + "/.spool-XXXXXX";
        fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) unlink(pattern.c_str());
    }
    if (fd < 0) {
        // error may be null; on the fallback path, errno comes from mkostemp.
        if (error) *error = errno;
        return nullptr;
    }
    return std::unique_ptr<SpoolFile>(new SpoolFile(fd));
}

SpoolFile::~SpoolFile() {
    close(fd_);
}

bool SpoolFile::WriteAt(uint64_t offset, const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = pwrite(fd_, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte pwrite counts as failure, so the loop cannot repeat without progress.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

long SpoolFile::ReadAt(uint64_t offset, void* out, std::size_t capacity) {
    for (;;) {
        // A single pread: a short count does not mean the end, only 0 does.
        ssize_t n = pread(fd_, out, capacity, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

void SpoolFile::Truncate() {
    int ignored = ftruncate(fd_, 0);
    (void)ignored;
}

}  // namespace korva::platform
