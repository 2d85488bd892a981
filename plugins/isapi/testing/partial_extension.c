/* Extensions that lack one of the two required entry points. */
#include "plugins/isapi/isapi.h"

#ifndef PARTIAL_NO_GET_VERSION
BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) {
    info->dwExtensionVersion = HSE_VERSION;
    return TRUE;
}
#endif

#ifndef PARTIAL_NO_HTTP_PROC
DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    (void)ecb;
    return HSE_STATUS_ERROR;
}
#endif
