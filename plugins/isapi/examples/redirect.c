/* Sample ISAPI extension: redirects to the local path given as the query
 * string ("/redirect.so?/hello.so"), or to "/" for anything else. */
#include <string.h>

#include "plugins/isapi/isapi.h"

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) {
    info->dwExtensionVersion = HSE_VERSION;
    strncpy(info->lpszExtensionDesc, "Korva sample: redirect", HSE_MAX_EXT_DLL_NAME_LEN - 1);
    return TRUE;
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    const char* target = ecb->lpszQueryString;
    /* Only paths of this server: no scheme, no "//host". */
    if (target[0] != '/' || target[1] == '/' || target[1] == '\\') target = "/";
    DWORD size = (DWORD)strlen(target);
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, (LPVOID)target,
                                    &size, NULL))
        return HSE_STATUS_ERROR;
    return HSE_STATUS_SUCCESS;
}

BOOL WINAPI TerminateExtension(DWORD flags) {
    (void)flags;
    return TRUE;
}
