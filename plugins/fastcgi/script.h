// Where a request's script is: the regular file PATH_TRANSLATED names, or,
// when that names nothing, the first prefix of it under the document root
// that is a regular file, the rest being path info (a rewrite to
// "/fix.php/$1" arrives that way, unsplit). Pure but for the probe that asks
// the file system; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korva::fcgi {

enum class FileKind { kMissing, kRegular, kDirectory, kOther };
// What a path names, following symbolic links.
using FileProbe = std::function<FileKind(const std::string& path)>;
FileKind ProbeFile(const std::string& path);

// What the host said about the request.
struct ScriptRequest {
    std::string_view path_translated;
    std::string_view document_root;
    // KORVA_SCRIPT_FILE: the regular file the host found, if it looked.
    std::optional<std::string_view> host_found;
};

struct ScriptLocation {
    bool found = false;  // a regular file runs
    // Path info was split off here; the three fields below then replace
    // SCRIPT_FILENAME and PATH_TRANSLATED, SCRIPT_NAME and URL (the file's
    // place under the document root), PATH_INFO.
    bool split = false;
    std::string file;
    std::string name;
    std::string path_info;
};

// The split only walks below the document root, through directories, by
// segments that are neither "." nor "..": path info never makes a file
// outside the document root the script.
ScriptLocation LocateScript(const ScriptRequest& request, const FileProbe& probe);

}  // namespace korva::fcgi
