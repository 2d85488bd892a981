/*
 * Loads each configured ISAPI library into an Extension record, resolves its entry points, and
 * keeps the handler table that maps file extensions to extension names. Load first empties any
 * earlier state through Release, then calls LoadOne for each library entry in order. It keeps only
 * the libraries that opened and export both GetExtensionVersion and HttpExtensionProc. LoadOne
 * changes the process-wide current directory to the library's directory and afterwards sets it to
 * return_dir. Find walks the handler table in order, and Release terminates and unloads each
 * extension in load order.
 */
#include "plugins/isapi/registry.h"

#include <cstring>

#include "platform/codepage.h"
#include "platform/paths.h"
#include "plugins/isapi/texts.h"

namespace korva::isapi {

std::string VersionText(DWORD version) {
    // Upper 16 bits, a dot, then the lower 16 bits, both in decimal: 0x00020007 gives "2.7".
    return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
}

Registry::~Registry() { Release(); }

void Registry::Load(const Config& config, const std::string& return_dir, const Reporter& report) {
    // A repeated Load replaces the earlier extensions instead of adding to them.
    Release();
    // Read once, before any LoadOne changes directory, so every relative library directory
    // resolves against the same base.
    const std::string base_dir = platform::CurrentDirectory();
    for (const LibraryEntry& entry : config.libraries) {
        if (auto extension = LoadOne(entry, base_dir, return_dir, report))
            extensions_.push_back(std::move(extension));
    }
    // Entries naming extensions that failed to load are kept; Find passes over them.
    handlers_ = config.handlers;
}

std::unique_ptr<Extension> Registry::LoadOne(const LibraryEntry& entry, const std::string& base_dir,
                                             const std::string& return_dir,
                                             const Reporter& report) {
    // The extension's own dependencies and data files are often found
    // relative to its directory, so that directory is current while it loads
    // and initialises. dlopen does not search the current directory, hence
    // the full path.
    std::string load_path = entry.path;
    bool switched = false;
    // The last separator splits the directory from the file name; a path without one is opened as
    // given, with the current directory unchanged.
    const std::size_t slash = platform::GbkFindLast(entry.path, platform::NativeSeparator());
    if (slash != std::string::npos) {
        std::string dir = entry.path.substr(0, slash);
        // A path like "/x.so" leaves an empty directory, which stands for the root.
        if (dir.empty()) dir.assign(1, platform::NativeSeparator());
        if (dir.front() != platform::NativeSeparator()) dir = platform::JoinPath(base_dir, dir);
        const std::string_view file = std::string_view(entry.path).substr(slash + 1);
        switched = platform::SetCurrentDirectory(dir);
        // When the switch worked, the load path is rebuilt from the directory as the process now
        // reports it; otherwise from dir.
        const std::string now = switched ? platform::CurrentDirectory() : std::string();
        load_path = platform::JoinPath(now.empty() ? dir : now, file);
    }

    auto extension = std::make_unique<Extension>();
    extension->name = entry.name;
    bool loaded = false;
    if (!extension->library.Open(load_path)) {
        report(texts::kFailedToLoad + entry.name);
    } else if (!(extension->get_extension_version =
                     extension->library.Function<PFN_GETEXTENSIONVERSION>("GetExtensionVersion"))) {
        // Closed before null is returned, so no half-resolved library stays loaded.
        extension->library.Close();
        report(texts::kExtensionPrefix + entry.name + texts::kNoGetExtensionVersion);
    } else if (!(extension->http_extension_proc =
                     extension->library.Function<PFN_HTTPEXTENSIONPROC>("HttpExtensionProc"))) {
        extension->library.Close();
        report(texts::kExtensionPrefix + entry.name + texts::kNoHttpExtensionProc);
    } else {
        // Optional: null when not exported, and Release then skips the call.
        extension->terminate_extension =
            extension->library.Function<PFN_TERMINATEEXTENSION>("TerminateExtension");
        HSE_VERSION_INFO info;
        // Zeroed so an extension that writes nothing leaves an empty description and version
        // "0.0".
        std::memset(&info, 0, sizeof info);
        // An extension that refuses to initialise is used all the same.
        extension->get_extension_version(&info);
        // The description need not be terminated within its array.
        extension->description.assign(
            info.lpszExtensionDesc, strnlen(info.lpszExtensionDesc, sizeof info.lpszExtensionDesc));
        extension->version = VersionText(info.dwExtensionVersion);
        loaded = true;
    }

    // Runs on failure too, whenever the switch succeeded.
    if (switched) platform::SetCurrentDirectory(return_dir);
    if (!loaded) return nullptr;
    return extension;
}

const Extension* Registry::Find(std::string_view file_extension) const {
    for (const HandlerEntry& handler : handlers_) {
        // Exact, case-sensitive comparison, so callers must pass lowered text.
        if (handler.file_extension != file_extension) continue;
        for (const auto& extension : extensions_)
            if (extension->name == handler.extension_name) return extension.get();
    }
    return nullptr;
}

void Registry::Release() {
    for (auto& extension : extensions_) {
        // Called before Close, while the extension's code is still mapped.
        if (extension->terminate_extension) extension->terminate_extension(HSE_TERM_MUST_UNLOAD);
        extension->library.Close();
    }
    extensions_.clear();
    // After this, Find returns null for every file extension.
    handlers_.clear();
}

}  // namespace korva::isapi
