// The module's fixed texts. The information texts cross the plugin interface
// in GBK, so they are written here as GBK bytes with their UTF-8 text beside
// them; a test decodes one back to the other. The messages are ASCII.
#pragma once

namespace korva::isapi::texts {

// ISAPI 扩展支持
inline constexpr char kPluginName[] = "ISAPI \xc0\xa9\xd5\xb9\xd6\xa7\xb3\xd6";
inline constexpr char kPluginVersion[] = "1.6";
inline constexpr char kPluginAuthor[] = "Oskel";
// 提供ISAPI扩展的支持。
inline constexpr char kPluginDescription[] =
    "\xcc\xe1\xb9\xa9"
    "ISAPI"
    "\xc0\xa9\xd5\xb9\xb5\xc4\xd6\xa7\xb3\xd6\xa1\xa3";

// Loading.
inline constexpr char kNoExtensionLoaded[] = "ISAPI: No extension loaded.";
inline constexpr char kFailedToLoad[] = "ISAPI: Failed to load extension: ";
inline constexpr char kExtensionPrefix[] = "ISAPI: Extension: ";
inline constexpr char kNoGetExtensionVersion[] = " : Unable to locate GetExtensionVersion().";
inline constexpr char kNoHttpExtensionProc[] = " : Unable to locate HttpExtensionProc().";

// Requests.
inline constexpr char kInvalidExtensionName[] = "<li>Invalid extension name</li>";
inline constexpr char kNoExtensionBefore[] = "<li>No ISAPI extension to handle the '";
inline constexpr char kNoExtensionAfter[] = "' request</li>";
inline constexpr char kOutOfMemory[] = "<li>Not enough memory to handle the request</li>";
inline constexpr char kDefaultContentType[] = "Content-Type: text/html";
inline constexpr char kRedirectBeforeUrl[] = "Status: 302 Found\r\nLocation: ";
inline constexpr char kUnsupportedRequest[] = "ISAPI : Unsupported ServerSupportFunction: ";

}  // namespace korva::isapi::texts
