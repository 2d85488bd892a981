#include "plugins/fastcgi/script.h"

#include <sys/stat.h>

namespace korva::fcgi {

FileKind ProbeFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return FileKind::kMissing;
    if (S_ISREG(st.st_mode)) return FileKind::kRegular;
    if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
    return FileKind::kOther;
}

ScriptLocation LocateScript(const ScriptRequest& request, const FileProbe& probe) {
    ScriptLocation where;
    const std::string_view translated = request.path_translated;
    // The host's own look, as it chose this module, saves one here.
    if (!translated.empty() && request.host_found == translated) {
        where.found = true;
        return where;
    }
    const std::string path(translated);
    const FileKind kind = probe(path);
    if (kind == FileKind::kRegular) {
        where.found = true;
        return where;
    }
    // Only a path that names nothing has path info: "/dir/x.php" where dir
    // is a directory or x.php a FIFO is no script with path info.
    if (kind != FileKind::kMissing) return where;

    std::string_view root = request.document_root;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (request.document_root.empty() || translated.size() <= root.size() + 1 ||
        translated.substr(0, root.size()) != root || translated[root.size()] != '/')
        return where;

    for (std::size_t at = root.size();;) {
        const std::size_t slash = translated.find('/', at + 1);
        if (slash == std::string_view::npos) return where;  // the whole path: missing
        const std::string_view segment = translated.substr(at + 1, slash - at - 1);
        if (segment == "." || segment == "..") return where;
        at = slash;
        if (segment.empty()) continue;
        const std::string prefix(translated.substr(0, slash));
        const FileKind prefix_kind = probe(prefix);
        if (prefix_kind == FileKind::kDirectory) continue;
        if (prefix_kind != FileKind::kRegular) return where;
        where.found = true;
        where.split = true;
        where.file = prefix;
        where.path_info = std::string(translated.substr(slash));
        // The script's place under the document root, decoded, as the host
        // names a script it split itself.
        where.name = std::string(translated.substr(root.size(), slash - root.size()));
        return where;
    }
}

}  // namespace korva::fcgi
