// Named shared memory (POSIX shm): a writer creates and maps a region, readers
// open it read-only by name on every read. Objects are not shared between
// threads; the free functions are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace korva::platform {

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates the region fresh (replacing a stale one of the same name), mode
    // 0644 whatever the umask, zero-filled, sized and mapped read-write. The
    // creator unlinks the name when it closes, unless another creator has
    // replaced the region under that name meanwhile.
    bool Create(const std::string& name, std::size_t size);
    // Maps an existing region read-only, whole.
    bool OpenReadOnly(const std::string& name);
    void Close();

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    const std::string& name() const { return name_; }
    // errno of the last failed Create or OpenReadOnly, 0 after a success.
    int error() const { return error_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::string name_;
    bool owner_ = false;
    // Identity of the created object, so Close never unlinks a successor's.
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
    int error_ = 0;
};

// Opens `name`, copies the NUL-terminated text at its start (at most the whole
// region when no NUL is found) and closes it again. Nothing when the region
// does not exist or cannot be mapped.
std::optional<std::string> ReadSharedText(const std::string& name);

// The status module's record, shared by its writer and the console's reader:
// "/KORVA_PERFORMANCE_STATUS_MONITOR_PLUGIN", or $KORVA_STATUS_SHM when set
// and not empty (tests use it so that runs never collide).
constexpr const char kStatusRecordName[] = "/KORVA_PERFORMANCE_STATUS_MONITOR_PLUGIN";
constexpr std::size_t kStatusRecordSize = 4194304;
std::string StatusRecordName();
// The calling process's id, which the record's writer publishes.
int CurrentProcessId();

}  // namespace korva::platform
