// Dynamic libraries: load by path (or bare name through the normal search),
// look up symbols, unload. All calls are thread-safe.
#pragma once

#include <string>

namespace korva::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

    // Loads the library with every symbol resolved now and kept local to it.
    // On failure returns false and leaves the loader's reason in error().
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    void* Symbol(const char* name) const;
    const std::string& error() const { return error_; }

    template <typename Fn>
    Fn Function(const char* name) const {
        return reinterpret_cast<Fn>(Symbol(name));
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// The file name suffix of a shared library on this platform (".so").
const char* LibrarySuffix();

}  // namespace korva::platform
