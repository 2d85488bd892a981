/* Sample ISAPI extension: maps the URL given as the query string (default
 * "/") to its physical path with HSE_REQ_MAP_URL_TO_PATH_EX and shows it. */
#include <string.h>

#include "plugins/isapi/isapi.h"

static void Put(EXTENSION_CONTROL_BLOCK* ecb, const char* text) {
    DWORD n = (DWORD)strlen(text);
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, HSE_IO_SYNC);
}

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) {
    info->dwExtensionVersion = HSE_VERSION;
    strncpy(info->lpszExtensionDesc, "Korva sample: map URL to path", HSE_MAX_EXT_DLL_NAME_LEN - 1);
    return TRUE;
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    /* An empty query string maps "/". */
    const char* url = ecb->lpszQueryString[0] != '\0' ? ecb->lpszQueryString : "/";
    HSE_URL_MAPEX_INFO info;
    /* size is the URL's length in bytes, not counting its terminator. */
    DWORD size = (DWORD)strlen(url);
    BOOL mapped;

    /* info starts zeroed so it holds no stale bytes if the mapping fails. */
    memset(&info, 0, sizeof info);
    mapped = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX, (LPVOID)url, &size,
                                        (LPDWORD)&info);
    /* The status follows the mapping result: 200 with the path, or 400 with a message. */
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                               mapped ? "200 OK" : "400 Bad Request", NULL,
                               (LPDWORD) "Content-Type: text/plain\r\n\r\n");
    if (mapped) {
        /* For example, "/img/logo.png" comes back as the document root followed by
           "/img/logo.png". */
        Put(ecb, info.lpszPath);
    } else {
        Put(ecb, "Cannot map the URL to a path.");
    }
    Put(ecb, "\r\n");
    return HSE_STATUS_SUCCESS;
}

BOOL WINAPI TerminateExtension(DWORD flags) {
    (void)flags;
    return TRUE;
}
