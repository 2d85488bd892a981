// The module's own error pages: a header block and a UTF-8 HTML body. Pure.
#pragma once

#include <string>

namespace korva::fcgi {

enum class ErrorPage {
    kMemory,    // the request record could not be built
    kBindPath,  // no pool serves the script
    kPostData,  // a body part could not be forwarded
    kBusy,      // no connection, or the exchange with the application failed
};

struct PageText {
    std::string headers;  // "Status: ...\r\nContent-Length: ...\r\nContent-Type: ..."
    std::string body;
};

PageText BuildErrorPage(ErrorPage page);

}  // namespace korva::fcgi
