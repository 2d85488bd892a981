// The module's fixed texts. Chinese texts cross the plugin interface and go
// into the page in GBK, so they are written here as GBK bytes; the UTF-8 text
// of each stands beside it and a test decodes one back to the other.
#pragma once

namespace korva::status::texts {

// 状态监视器
inline constexpr char kPluginName[] = "\xd7\xb4\xcc\xac\xbc\xe0\xca\xd3\xc6\xf7";
inline constexpr char kPluginVersion[] = "1.0";
inline constexpr char kPluginAuthor[] = "Oskel";
// 获取并提供 Korva 运行时的连接情况。
inline constexpr char kPluginDescription[] =
    "\xbb\xf1\xc8\xa1\xb2\xa2\xcc\xe1\xb9\xa9 Korva "
    "\xd4\xcb\xd0\xd0\xca\xb1\xb5\xc4\xc1\xac\xbd\xd3\xc7\xe9\xbf\xf6\xa1\xa3";

inline constexpr char kPagePath[] = "/status.perf";
inline constexpr char kRefusal[] = "Visit /status.perf to browse performance information";

// One page entry is, in order: kListener, number, kAt, address, ",", port,
// kConnections, count, kUpSpeed, up KB/s, kDownSpeed, down KB/s, kTotalUp,
// up total, kTotalDown, down total, kEntryEnd.
// 监听器: #
inline constexpr char kListener[] = "\xbc\xe0\xcc\xfd\xc6\xf7: #";
inline constexpr char kAt[] = " @ {";
// }<br />连接数:
inline constexpr char kConnections[] = "}<br />\xc1\xac\xbd\xd3\xca\xfd: ";
// <br />上行速度:
inline constexpr char kUpSpeed[] = "<br />\xc9\xcf\xd0\xd0\xcb\xd9\xb6\xc8: ";
// KB/s, 下行速度:
inline constexpr char kDownSpeed[] = "KB/s, \xcf\xc2\xd0\xd0\xcb\xd9\xb6\xc8: ";
// KB/s<br />总流量: 上行
inline constexpr char kTotalUp[] = "KB/s<br />\xd7\xdc\xc1\xf7\xc1\xbf: \xc9\xcf\xd0\xd0 ";
//  B, 下行
inline constexpr char kTotalDown[] = " B, \xcf\xc2\xd0\xd0 ";
inline constexpr char kEntryEnd[] = " B<br /><br />";

inline constexpr char kHeaderBeforeLength[] =
    "Content-Type: text/html; charset=gb2312\r\nContent-Length: ";
inline constexpr char kHeaderAfterLength[] =
    "\r\nX-Powered-By: Korva Web Server\r\nCache-Control: no-cache, no-store, "
    "must-revalidate\r\nPragma: no-cache";

}  // namespace korva::status::texts
