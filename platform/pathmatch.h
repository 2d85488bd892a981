// Wildcard matching of names with the results of the shell's PathMatchSpecA.
// Pure functions, callable from any thread; time is linear in the name times
// the pattern, whatever the pattern.
#pragma once

#include <string_view>

namespace korva::platform {

// Whether `name` matches `patterns`, as PathMatchSpecA decides:
// - "*" matches any run of characters (also none), "?" exactly one
//   character (one UTF-8 sequence, the system code page's character);
// - letters are compared without regard to ASCII case, other bytes exactly;
// - the pattern covers the whole name ("*.php" does not match "a.php.bak");
// - `patterns` may hold several patterns separated by ';'; blanks before each
//   pattern are skipped, blanks after it are part of it; any match wins;
// - "*.*" as the whole list matches every name, also names without a dot;
// - an empty list matches nothing; an empty pattern only the empty name.
bool PathMatchSpec(std::string_view name, std::string_view patterns);

}  // namespace korva::platform
