/*
 * Maps each ErrorPage value to a complete answer: a CGI-style Status header, a Content-Length
 * counted from the finished body, and a UTF-8 HTML body that wraps the page's message.
 */
#include "plugins/fastcgi/error_pages.h"

namespace korva::fcgi {

PageText BuildErrorPage(ErrorPage page) {
    // kMemory, kBindPath and kPostData keep this 500 status and only kBusy replaces it; a value
    // outside the switch also gets 500, with an empty message.
    const char* status = "500 Server very broken";
    const char* message = "";
    switch (page) {
        case ErrorPage::kMemory:
            message = "初始化请求信息表失败：无法分配内存。";
            break;
        case ErrorPage::kBindPath:
            message = "无法初始化管道或套接字的绑定路径。请检查配置文件中 BindPath 的设置项。";
            break;
        case ErrorPage::kPostData:
            message = "无法读取 POST 数据。";
            break;
        case ErrorPage::kBusy:
            status = "503 Server too busy";
            message = "服务器错误，无法连接到 FastCGI 服务。";
            break;
    }
    PageText text;
    text.body =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\" /><meta name=\"viewport\" "
        "content=\"width=device-width, initial-scale=1, maximum-scale=1\" /><title>FastCGI "
        "插件错误</title></head><body><h1>FastCGI 插件错误</h1><p>";
    text.body += message;
    text.body += "</p><hr /><address>FastCGI KVAPI Extension for Korva Web Server</address></body></html>";
    // Content-Length counts the bytes of the UTF-8 body, not its characters, and no CRLF follows
    // the last header line.
    text.headers = std::string("Status: ") + status + "\r\nContent-Length: " +
                   std::to_string(text.body.size()) + "\r\nContent-Type: text/html; charset=utf-8";
    return text;
}

}  // namespace korva::fcgi
