/*
 * Decides which path segments are never served: a fixed list of hidden names plus the caller's
 * extra names, compared case-insensitively. A decoded path is walked one segment at a time. A
 * separate check tests whether a path is a root or lies below it, where merely sharing a prefix
 * with the root is not enough.
 */
#include "host/korvad/request_filter.h"

#include "platform/strings.h"

namespace korva::korvad {
namespace {

constexpr std::string_view kHiddenNames[] = {
    "web.config", "bin", "App_Code", "App_Data", "App_GlobalResources", "App_LocalResources", "App_Browsers",
};

}  // namespace

bool IsHiddenSegment(std::string_view segment, const std::vector<std::string>& extra) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Every other name starting with a dot is hidden, such as ".git", ".env" or ".htaccess". Only
    // ".well-known" is let through, and an empty entry in `extra` never matches.
    if (segment.front() == '.') return segment != ".well-known";
    for (std::string_view name : kHiddenNames)
        if (platform::EqualsNoCase(segment, name)) return true;
    for (const std::string& name : extra)
        if (!name.empty() && platform::EqualsNoCase(segment, name)) return true;
    return false;
}

bool IsHiddenPath(std::string_view path, const std::vector<std::string>& extra) {
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        if (IsHiddenSegment(path.substr(0, slash), extra)) return true;
        // "/a/b" yields "", "a" and "b". A trailing slash ends the loop once the rest is empty.
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

bool IsUnderRoot(std::string_view path, std::string_view root) {
    return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace korva::korvad
