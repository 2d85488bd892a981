// The loaded ISAPI extensions and the map from file extensions to them. Built
// once by Load on the host's initialisation thread, then only read (Find may
// be called from any number of request threads at once); Release runs after
// the last request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dynlib.h"
#include "plugins/isapi/config.h"
#include "plugins/isapi/isapi.h"

namespace korva::isapi {

struct Extension {
    std::string name;
    std::string description;  // lpszExtensionDesc as GetExtensionVersion left it
    std::string version;      // "<high word>.<low word>" of dwExtensionVersion
    platform::DynamicLibrary library;
    PFN_GETEXTENSIONVERSION get_extension_version = nullptr;
    PFN_HTTPEXTENSIONPROC http_extension_proc = nullptr;
    PFN_TERMINATEEXTENSION terminate_extension = nullptr;  // optional export
};

// Receives every loading message, without decoration.
using Reporter = std::function<void(const std::string&)>;

class Registry {
  public:
    Registry() = default;
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Loads the libraries of `config` in order and keeps its handler map.
    // A library path with a directory part is loaded by its full path with
    // that directory current; a relative directory is taken from the
    // directory current when Load starts (the plugins directory). After each
    // such load the current directory becomes `return_dir`.
    void Load(const Config& config, const std::string& return_dir, const Reporter& report);

    // The extension for a request's file extension (already lowered): the
    // first handler entry for it whose extension name was loaded. Null when
    // there is none.
    const Extension* Find(std::string_view file_extension) const;

    // TerminateExtension(HSE_TERM_MUST_UNLOAD) where exported, then unload,
    // in load order; the tables are emptied.
    void Release();

    const std::vector<std::unique_ptr<Extension>>& extensions() const { return extensions_; }

  private:
    std::unique_ptr<Extension> LoadOne(const LibraryEntry& entry, const std::string& base_dir,
                                       const std::string& return_dir, const Reporter& report);

    std::vector<std::unique_ptr<Extension>> extensions_;
    std::vector<HandlerEntry> handlers_;
};

// "<high word>.<low word>" in decimal.
std::string VersionText(DWORD version);

}  // namespace korva::isapi
