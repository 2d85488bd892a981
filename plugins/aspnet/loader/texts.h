// The loader's own texts, used while it cannot forward to aspnet_bridge. The
// Chinese ones are GBK bytes, as every text crossing the plugin interface is.
#pragma once

namespace korva::aspnet::loader {

// "【×】 ASP.NET"
inline constexpr char kName[] = "\xA1\xBE\xA1\xC1\xA1\xBF ASP.NET";
inline constexpr char kVersion[] = "1.0";
inline constexpr char kAuthor[] = "Oskel";
// "您还未安装 .NET Framework(>= v.4.0.30319)，因此无法使用 ASP.NET 功能。如需使用，
// 请正确安装 .NET 框架，重新启动计算机，并手动运行目录下的 ASP.NET 初始化脚本。"
inline constexpr char kDescription[] =
    "\xC4\xFA\xBB\xB9\xCE\xB4\xB0\xB2\xD7\xB0 .NET Framework(>= v.4.0.30319)"
    "\xA3\xAC\xD2\xF2\xB4\xCB\xCE\xDE\xB7\xA8\xCA\xB9\xD3\xC3 ASP.NET \xB9\xA6\xC4\xDC\xA1\xA3"
    "\xC8\xE7\xD0\xE8\xCA\xB9\xD3\xC3\xA3\xAC\xC7\xEB\xD5\xFD\xC8\xB7\xB0\xB2\xD7\xB0 .NET "
    "\xBF\xF2\xBC\xDC\xA3\xAC\xD6\xD8\xD0\xC2\xC6\xF4\xB6\xAF\xBC\xC6\xCB\xE3\xBB\xFA\xA3\xAC"
    "\xB2\xA2\xCA\xD6\xB6\xAF\xD4\xCB\xD0\xD0\xC4\xBF\xC2\xBC\xCF\xC2\xB5\xC4 ASP.NET "
    "\xB3\xF5\xCA\xBC\xBB\xAF\xBD\xC5\xB1\xBE\xA1\xA3";
inline constexpr char kErrorFragment[] =
    "<li>Please install <b>.NET Framework(&gt;=v4.0.30319)</b> first!</li>";

// Where the framework registers itself, and what the loader asks of it.
inline constexpr char kSetupKey[] = "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full";
inline constexpr char kRequiredVersion[] = "v4.0.30319";
inline constexpr char kBridgeName[] = "aspnet_bridge";

}  // namespace korva::aspnet::loader
