/* Sample ISAPI extension: greets the client and shows what the control block
 * carries for the request. */
#include <string.h>

#include "plugins/isapi/isapi.h"

/* strlen sets the length, so text must be NUL-terminated; the WriteClient result is ignored. */
static void Put(EXTENSION_CONTROL_BLOCK* ecb, const char* text) {
    DWORD n = (DWORD)strlen(text);
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, HSE_IO_SYNC);
}

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) {
    info->dwExtensionVersion = HSE_VERSION;
    strncpy(info->lpszExtensionDesc, "Korva sample: hello", HSE_MAX_EXT_DLL_NAME_LEN - 1);
    return TRUE;
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    /* The _EX form takes the status and header with explicit lengths, filled in just below. */
    HSE_SEND_HEADER_EX_INFO header;
    char software[256];
    /* In: the buffer capacity. GetServerVariable may change it. */
    DWORD size = sizeof software;

    header.pszStatus = "200 OK";
    header.pszHeader = "Content-Type: text/plain\r\n\r\n";
    header.cchStatus = (DWORD)strlen(header.pszStatus);
    header.cchHeader = (DWORD)strlen(header.pszHeader);
    /* The extension asks for the connection not to be kept open. */
    header.fKeepConn = FALSE;
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &header, NULL,
                                    NULL))
        return HSE_STATUS_ERROR;

    /* If the variable cannot be fetched, "(unknown)" is shown instead. */
    if (!ecb->GetServerVariable(ecb->ConnID, "SERVER_SOFTWARE", software, &size))
        strcpy(software, "(unknown)");

    Put(ecb, "Hello from ISAPI!\r\n");
    Put(ecb, "Server: ");
    Put(ecb, software);
    Put(ecb, "\r\nMethod: ");
    /* The control block strings are written as the host filled them in. */
    Put(ecb, ecb->lpszMethod);
    Put(ecb, "\r\nPath info: ");
    Put(ecb, ecb->lpszPathInfo);
    Put(ecb, "\r\nQuery: ");
    Put(ecb, ecb->lpszQueryString);
    Put(ecb, "\r\n");
    return HSE_STATUS_SUCCESS;
}

BOOL WINAPI TerminateExtension(DWORD flags) {
    (void)flags;
    return TRUE;
}
