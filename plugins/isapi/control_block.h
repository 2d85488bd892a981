// The pure part of the control block bridge: the values the module computes
// for an EXTENSION_CONTROL_BLOCK and the header texts it sends for an
// extension. Buffers in, buffers out; callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/isapi/isapi.h"

namespace korva::isapi {

// lpszPathInfo holds at most this many bytes.
inline constexpr std::size_t kPathInfoLimit = 2048;

// The request path below the document root: PATH_TRANSLATED without as many
// leading bytes as DOCUMENT_ROOT has, at most kPathInfoLimit bytes.
std::string PathInfo(std::string_view document_root, std::string_view path_translated);

// The lowered text after the last '.' of PATH_TRANSLATED (GBK-aware, ASCII
// letters only), or nothing when it has no dot.
std::optional<std::string> FileExtension(std::string_view path_translated);

// cbTotalBytes from CONTENT_LENGTH: leading blanks, an optional sign and the
// decimal digits that follow; anything else, and a negative length, gives 0;
// lengths above 2147483647 are given as 2147483647.
DWORD TotalBytes(std::string_view content_length);

// A variable name with its ASCII letters raised.
std::string UpperName(std::string_view name);

// The four variables the module answers itself, from the host's values
// (looked up through `host`), or nothing for any other (raised) name.
std::optional<std::string> OwnVariable(std::string_view upper_name,
                                       const std::function<std::string(const char*)>& host);

// Copies `value` into `buffer` of `capacity` bytes, cut to capacity - 1 bytes
// and terminated; nothing happens when capacity is 0.
void CopyTruncated(std::string_view value, char* buffer, std::size_t capacity);

// "Status: 302 Found\r\nLocation: " + url; nothing when the URL holds a line
// break, which would smuggle header lines into the response.
std::optional<std::string> RedirectHeader(std::string_view url);

// "Status: " + status + "\r\n" + header. An empty status leaves the Status
// line out, so the response carries the default "200 OK" that the interface
// promises for a missing status.
std::string StatusHeader(std::string_view status, std::string_view header);

// DOCUMENT_ROOT + the URL with '/' as the native separator, or nothing when
// that path and its terminator do not fit into lpszPath.
std::optional<std::string> MapUrlToPath(std::string_view document_root, std::string_view url);

// The "no extension" fragment, with the file extension escaped for HTML.
std::string NoExtensionFragment(std::string_view file_extension);

// A loading message as written to standard output: two tabs, text, CRLF.
std::string ConsoleLine(std::string_view message);

}  // namespace korva::isapi
