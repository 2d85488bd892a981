// aspnet_bridge's fixed texts. The Chinese ones are GBK bytes: the plugin
// information crosses the plugin interface, and the error page declares gb2312.
#pragma once

namespace korva::aspnet::bridge {

// "ASP.NET 支持"
inline constexpr char kName[] = "ASP.NET \xD6\xA7\xB3\xD6";
inline constexpr char kVersion[] = "1.0";
inline constexpr char kAuthor[] = "Oskel";
// "提供了托管代码与 ASP.NET 的支持。模块最低所需 .NET Framework 版本：4.0.30319。"
inline constexpr char kDescription[] =
    "\xCC\xE1\xB9\xA9\xC1\xCB\xCD\xD0\xB9\xDC\xB4\xFA\xC2\xEB\xD3\xEB ASP.NET "
    "\xB5\xC4\xD6\xA7\xB3\xD6\xA1\xA3\xC4\xA3\xBF\xE9\xD7\xEE\xB5\xCD\xCB\xF9\xD0\xE8 "
    ".NET Framework \xB0\xE6\xB1\xBE\xA3\xBA"
    "4.0.30319\xA1\xA3";

inline constexpr char kErrorHeaders[] =
    "Status: 500 Internal Server Error\r\n"
    "Content-Type: text/html; charset=gb2312\r\n"
    "X-Powered-By: Korva ASP.NET";
// The page around the message; the title and heading read "ASP.NET 插件错误",
// the paragraph "异常信息：".
inline constexpr char kErrorPageBefore[] =
    "<!DOCTYPE html><html><head><meta charset=\"gb2312\" /><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1, maximum-scale=1\" />"
    "<title>ASP.NET \xB2\xE5\xBC\xFE\xB4\xED\xCE\xF3</title></head><body>"
    "<h1>ASP.NET \xB2\xE5\xBC\xFE\xB4\xED\xCE\xF3</h1><p>\xD2\xEC\xB3\xA3\xD0\xC5\xCF\xA2\xA3\xBA"
    "</p><pre>";
inline constexpr char kErrorPageAfter[] =
    "</pre><hr /><address>Managed Code & ASP.NET Support KVAPI Extension for Korva Web "
    "Server</address></body></html>";
// "发生未捕获的异常。"
inline constexpr char kUncaught[] =
    "\xB7\xA2\xC9\xFA\xCE\xB4\xB2\xB6\xBB\xF1\xB5\xC4\xD2\xEC\xB3\xA3\xA1\xA3";

}  // namespace korva::aspnet::bridge
