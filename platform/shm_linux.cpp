#include "platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korva::platform {

SharedMemory::~SharedMemory() { Close(); }

bool SharedMemory::Create(const std::string& name, std::size_t size) {
    Close();
    error_ = 0;
    if (size == 0 || name.empty()) {
        error_ = EINVAL;
        return false;
    }
    // A region left behind by a crashed writer may have the wrong size or
    // owner; start from a new object rather than reuse it.
    if (shm_unlink(name.c_str()) != 0 && errno != ENOENT) {
        error_ = errno;
        return false;
    }
    int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    auto fail = [&](int err) {
        error_ = err;
        close(fd);
        shm_unlink(name.c_str());
        return false;
    };
    // The umask may have removed the read bits that readers in other
    // processes (the console) rely on.
    if (fchmod(fd, 0644) != 0) return fail(errno);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail(errno);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(errno);
    close(fd);
    data_ = p;
    size_ = size;
    name_ = name;
    owner_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

bool SharedMemory::OpenReadOnly(const std::string& name) {
    Close();
    error_ = 0;
    if (name.empty()) {
        error_ = EINVAL;
        return false;
    }
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error_ = errno;
        close(fd);
        return false;
    }
    // A region caught between shm_open and ftruncate by its creator is empty;
    // there is nothing to map yet.
    if (st.st_size <= 0) {
        error_ = ENODATA;
        close(fd);
        return false;
    }
    std::size_t size = static_cast<std::size_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    int err = errno;
    close(fd);
    if (p == MAP_FAILED) {
        error_ = err;
        return false;
    }
    data_ = p;
    size_ = size;
    name_ = name;
    owner_ = false;
    return true;
}

void SharedMemory::Close() {
    if (data_ != nullptr) munmap(data_, size_);
    if (owner_) {
        // Unlink only the object we created: a newer writer may have replaced
        // it under the same name, and its readers must keep finding it.
        int fd = shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd >= 0) {
            struct stat st {};
            bool ours = fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device_ &&
                        static_cast<unsigned long long>(st.st_ino) == inode_;
            close(fd);
            if (ours) shm_unlink(name_.c_str());
        }
    }
    data_ = nullptr;
    size_ = 0;
    name_.clear();
    owner_ = false;
    device_ = 0;
    inode_ = 0;
}

std::optional<std::string> ReadSharedText(const std::string& name) {
    SharedMemory region;
    if (!region.OpenReadOnly(name)) return std::nullopt;
    const char* p = static_cast<const char*>(region.data());
    const void* nul = std::memchr(p, '\0', region.size());
    std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - p)
                                        : region.size();
    return std::string(p, length);
}

std::string StatusRecordName() {
    const char* env = std::getenv("KORVA_STATUS_SHM");
    if (env == nullptr || *env == '\0') return kStatusRecordName;
    if (env[0] == '/') return env;
    return std::string("/") + env;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace korva::platform
