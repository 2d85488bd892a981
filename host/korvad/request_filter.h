// Request filtering: path segments that are never served as files nor handed
// to a module, whatever a rule or a handler map says. Dot-files and
// directories (.git, .env, .htaccess) hold secrets; ASP.NET keeps its code,
// data and configuration under fixed names. ".well-known" stays reachable
// (ACME challenges, security.txt). The one list lives here; the setting
// HiddenSegments of [Settings] extends it. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korva::korvad {

bool IsHiddenSegment(std::string_view segment, const std::vector<std::string>& extra);
// Whether any segment of a decoded path is hidden ("." and ".." are not
// segments of their own here; the path checks deal with them).
bool IsHiddenPath(std::string_view decoded_path, const std::vector<std::string>& extra);

// Whether `path` is `root` itself or lies below it ("/srv/www/a", not "/srv/www2").
bool IsUnderRoot(std::string_view path, std::string_view root);

}  // namespace korva::korvad
