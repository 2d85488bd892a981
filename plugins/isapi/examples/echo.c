/* Sample ISAPI extension: sends the request body back as it reads it, in
 * pieces, through ReadClient. */
#include <string.h>

#include "plugins/isapi/isapi.h"

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) {
    info->dwExtensionVersion = HSE_VERSION;
    strncpy(info->lpszExtensionDesc, "Korva sample: echo", HSE_MAX_EXT_DLL_NAME_LEN - 1);
    return TRUE;
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    static const char kPrefix[] = "Content-Type: ";
    static const char kDefaultType[] = "application/octet-stream";
    static const char kEnd[] = "\r\n\r\n";
    /* Room for the prefix, a type of up to 4096 bytes and the ending; each sizeof also counts a
       terminator. */
    char header[sizeof kPrefix + 4096 + sizeof kEnd];
    char buffer[4096];
    /* An empty request Content-Type falls back to application/octet-stream. */
    const char* type = ecb->lpszContentType[0] != '\0' ? ecb->lpszContentType : kDefaultType;

    /* A longer type also falls back, so the strcpy and strcat calls stay inside header. */
    if (strlen(type) > 4096) type = kDefaultType;
    strcpy(header, kPrefix);
    strcat(header, type);
    strcat(header, kEnd);
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, "200 OK", NULL,
                                    (LPDWORD)header))
        return HSE_STATUS_ERROR;

    for (;;) {
        /* n is reset every round because ReadClient writes back how many bytes it read. */
        DWORD n = sizeof buffer;
        if (!ecb->ReadClient(ecb->ConnID, buffer, &n)) return HSE_STATUS_ERROR;
        if (n == 0) break; /* end of the body */
        /* Each piece is written back as soon as it is read, so the body is never held whole. */
        ecb->WriteClient(ecb->ConnID, buffer, &n, HSE_IO_SYNC);
    }
    return HSE_STATUS_SUCCESS;
}

BOOL WINAPI TerminateExtension(DWORD flags) {
    (void)flags;
    return TRUE;
}
