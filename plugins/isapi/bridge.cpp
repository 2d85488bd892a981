#include "plugins/isapi/bridge.h"

#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "plugins/isapi/control_block.h"
#include "plugins/isapi/texts.h"

namespace korva::isapi {

void ImpersonateLoggedOnUser(uintptr_t /*token*/) {}
void RevertToSelf() {}
void CoInitialize() {}
void CoUninitialize() {}

namespace {

// Nominal capacities of the request's text buffers; a longer value gets a
// buffer of its own size rather than being dropped.
constexpr std::size_t kMethodCapacity = 16;
constexpr std::size_t kTextCapacity = 4096;
constexpr uint32_t kFirstOffer = 1024;

// The ConnID of a control block. Lives in host memory (KV_ALLOC) for the
// whole request; `block` is cleared when the request completes, which is
// what makes completion happen once.
struct Connection {
    std::atomic<korva_server*> block;
    char* method;
    char* query;
    char* path_info;
    char* path_translated;
    char* content_type;
    EXTENSION_CONTROL_BLOCK* ecb;
    std::atomic<int32_t> headers_sent;
    const Identity* identity;
};

// The variable lookup protocol: offer 1024 bytes, then exactly what the host
// asks for; a value the host does not have reads as empty.
std::string ReadVariable(korva_server* s, const char* name) {
    std::string buffer(kFirstOffer, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint32_t size = static_cast<uint32_t>(buffer.size());
        if (s->GetVariable(s, name, buffer.data(), &size) == 1) {
            buffer.resize(strnlen(buffer.data(), buffer.size()));
            return buffer;
        }
        if (size <= buffer.size()) return {};
        buffer.assign(size, '\0');  // the value may still grow between calls
    }
    return {};
}

void* Allocate(korva_server* s, std::size_t size) {
    void* p = nullptr;
    if (size > UINT32_MAX) return nullptr;
    if (s->Service(s, KV_ALLOC, 0, &p, static_cast<uint32_t>(size)) != 1) return nullptr;
    std::memset(p, 0, size);
    return p;
}

void Free(korva_server* s, void* p) {
    if (p != nullptr) s->Service(s, KV_FREE, 0, &p, 0);
}

// A text buffer of at least `capacity` bytes holding `value`.
char* TextBuffer(korva_server* s, const std::string& value, std::size_t capacity) {
    if (value.size() + 1 > capacity) capacity = value.size() + 1;
    auto* buffer = static_cast<char*>(Allocate(s, capacity));
    if (buffer != nullptr) std::memcpy(buffer, value.c_str(), value.size() + 1);
    return buffer;
}

void Log(korva_server* s, const std::string& message) {
    const char* text = message.c_str();
    s->Service(s, KV_LOG, 0, &text, 0);
}

void SendError(korva_server* s, int32_t status, const std::string& fragment) {
    const char* text = fragment.c_str();
    s->Service(s, KV_SEND_ERROR, status, &text, 0);
}

void SendHeader(Connection* conn, korva_server* s, const std::string& header) {
    const char* text = header.c_str();
    s->Service(s, KV_SEND_HEADERS, 0, &text, 0);
    conn->headers_sent.store(1);
}

void FreeTexts(korva_server* s, Connection* conn) {
    Free(s, conn->method);
    Free(s, conn->query);
    Free(s, conn->path_info);
    Free(s, conn->path_translated);
    Free(s, conn->content_type);
}

// Ends the request unless it has ended already. The control block, like the
// record, is left to the host, which reclaims both with the request: an
// extension that calls DONE_WITH_SESSION and then, still inside
// HttpExtensionProc, reads its control block again (a second
// DONE_WITH_SESSION) must not find freed memory. Nothing of `conn` is touched
// after KV_END_REQUEST, since the host may release the request then.
void Complete(Connection* conn) {
    korva_server* s = conn->block.exchange(nullptr);
    if (s == nullptr) return;
    FreeTexts(s, conn);
    CoUninitialize();
    s->Service(s, KV_END_REQUEST, 0, nullptr, 0);
}

// The callbacks' common start: the open request behind hConn, or null (with
// the last error set) for a missing connection or one already completed.
korva_server* OpenBlock(HCONN hConn, Connection** conn) {
    *conn = static_cast<Connection*>(hConn);
    korva_server* s = *conn != nullptr ? (*conn)->block.load() : nullptr;
    if (s == nullptr) SetLastError(ERROR_INVALID_PARAMETER);
    return s;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL GetServerVariableImpl(HCONN hConn, LPSTR name, LPVOID buffer, LPDWORD size) {
    Connection* conn;
    if (name == nullptr || size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    korva_server* s = OpenBlock(hConn, &conn);
    if (s == nullptr) return FALSE;
    // A null buffer is a size query: it holds nothing.
    const std::size_t capacity = buffer != nullptr ? *size : 0;
    const std::string upper = UpperName(name);
    auto host = [s](const char* n) { return ReadVariable(s, n); };
    if (std::optional<std::string> own = OwnVariable(upper, host)) {
        // These four are cut to fit rather than refused.
        CopyTruncated(*own, static_cast<char*>(buffer), capacity);
        *size = static_cast<DWORD>(own->size() + 1);
        return TRUE;
    }
    const std::string value = ReadVariable(s, upper.c_str());
    if (capacity < value.size() + 1) {
        *size = static_cast<DWORD>(value.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (value.empty()) {
        *size = 0;
        return Fail(ERROR_NO_DATA);
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    *size = static_cast<DWORD>(value.size() + 1);
    return TRUE;
}

BOOL WriteClientImpl(HCONN hConn, LPVOID data, LPDWORD bytes, DWORD /*reserved*/) {
    Connection* conn;
    if (bytes == nullptr || (data == nullptr && *bytes != 0)) return Fail(ERROR_INVALID_PARAMETER);
    korva_server* s = OpenBlock(hConn, &conn);
    if (s == nullptr) return FALSE;
    if (conn->headers_sent.exchange(1) == 0) {
        const char* text = texts::kDefaultContentType;
        s->Service(s, KV_SEND_HEADERS, 0, &text, 0);
    }
    // A failed write (a client gone) is not the extension's business.
    if (*bytes != 0) s->WriteBody(s, data, *bytes);
    return TRUE;
}

BOOL ReadClientImpl(HCONN hConn, LPVOID buffer, LPDWORD size) {
    Connection* conn;
    if (size == nullptr || (buffer == nullptr && *size != 0)) return Fail(ERROR_INVALID_PARAMETER);
    korva_server* s = OpenBlock(hConn, &conn);
    if (s == nullptr) return FALSE;
    uint32_t count = 0;
    const int32_t ok = s->ReadBody(s, buffer, *size, &count);
    *size = count;
    return ok == 1 ? TRUE : FALSE;
}

BOOL ServerSupportFunctionImpl(HCONN hConn, DWORD request, LPVOID buffer, LPDWORD /*size*/,
                               LPDWORD data_type) {
    auto* conn = static_cast<Connection*>(hConn);
    if (request == HSE_REQ_DONE_WITH_SESSION) {
        if (conn == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        const bool impersonate = conn->identity->impersonate;
        Complete(conn);  // a second call finds the request completed and does nothing
        if (impersonate) RevertToSelf();
        return TRUE;
    }
    korva_server* s = OpenBlock(hConn, &conn);
    if (s == nullptr) return FALSE;
    const char* text = static_cast<const char*>(buffer);
    switch (request) {
        case HSE_REQ_SEND_URL_REDIRECT_RESP:
        case HSE_REQ_SEND_URL: {
            // Both answer with a redirect; there are no internal redirects.
            if (text == nullptr) return Fail(ERROR_INVALID_PARAMETER);
            std::optional<std::string> header = RedirectHeader(text);
            if (!header) return Fail(ERROR_INVALID_PARAMETER);
            SendHeader(conn, s, *header);
            return TRUE;
        }
        case HSE_REQ_SEND_RESPONSE_HEADER: {
            const char* header = reinterpret_cast<const char*>(data_type);
            SendHeader(conn, s, StatusHeader(text ? text : "", header ? header : ""));
            return TRUE;
        }
        case HSE_APPEND_LOG_PARAMETER:
            if (text == nullptr) return Fail(ERROR_INVALID_PARAMETER);
            Log(s, text);
            return TRUE;
        case HSE_REQ_MAP_URL_TO_PATH_EX: {
            auto* info = reinterpret_cast<HSE_URL_MAPEX_INFO*>(data_type);
            if (text == nullptr || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
            std::optional<std::string> path = MapUrlToPath(ReadVariable(s, "DOCUMENT_ROOT"), text);
            // A path that does not fit is refused rather than cut to a
            // different, wrong path.
            if (!path) return Fail(ERROR_INSUFFICIENT_BUFFER);
            std::memcpy(info->lpszPath, path->c_str(), path->size() + 1);
            return TRUE;
        }
        case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
            auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
            if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
            SendHeader(conn, s,
                       StatusHeader(info->pszStatus ? info->pszStatus : "",
                                    info->pszHeader ? info->pszHeader : ""));
            return TRUE;
        }
        default:
            Log(s, texts::kUnsupportedRequest + std::to_string(request));
            return Fail(ERROR_INVALID_PARAMETER);
    }
}

// Nothing may be thrown into the extension's frames.
template <typename Fn>
BOOL Guarded(Fn&& fn) {
    try {
        return fn();
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL WINAPI GetServerVariable(HCONN hConn, LPSTR name, LPVOID buffer, LPDWORD size) {
    return Guarded([&] { return GetServerVariableImpl(hConn, name, buffer, size); });
}

BOOL WINAPI WriteClient(HCONN hConn, LPVOID data, LPDWORD bytes, DWORD reserved) {
    return Guarded([&] { return WriteClientImpl(hConn, data, bytes, reserved); });
}

BOOL WINAPI ReadClient(HCONN hConn, LPVOID buffer, LPDWORD size) {
    return Guarded([&] { return ReadClientImpl(hConn, buffer, size); });
}

BOOL WINAPI ServerSupportFunction(HCONN hConn, DWORD request, LPVOID buffer, LPDWORD size,
                                  LPDWORD data_type) {
    return Guarded(
        [&] { return ServerSupportFunctionImpl(hConn, request, buffer, size, data_type); });
}

}  // namespace

void HandleRequest(korva_server* s, const Registry& registry, const Identity& identity) {
    // Request code runs as the host's user for the request; the thread goes
    // back to its own identity before the host reuses it.
    struct Impersonation {
        const Identity& identity;
        explicit Impersonation(const Identity& id) : identity(id) {
            if (identity.impersonate) ImpersonateLoggedOnUser(identity.token);
        }
        ~Impersonation() {
            if (identity.impersonate) RevertToSelf();
        }
    } impersonation(identity);

    const std::string path_translated = ReadVariable(s, "PATH_TRANSLATED");
    const std::string document_root = ReadVariable(s, "DOCUMENT_ROOT");
    std::optional<std::string> file_extension = FileExtension(path_translated);
    if (!file_extension) {
        SendError(s, 500, texts::kInvalidExtensionName);
        return;
    }
    const Extension* extension = registry.Find(*file_extension);
    if (extension == nullptr) {
        SendError(s, 500, NoExtensionFragment(*file_extension));
        return;
    }

    CoInitialize();
    auto* conn = static_cast<Connection*>(Allocate(s, sizeof(Connection)));
    if (conn != nullptr) {
        new (conn) Connection{};
        conn->identity = &identity;
        conn->path_translated = TextBuffer(s, path_translated, kTextCapacity);
        conn->path_info = TextBuffer(s, PathInfo(document_root, path_translated), kTextCapacity);
        conn->method = TextBuffer(s, ReadVariable(s, "REQUEST_METHOD"), kMethodCapacity);
        conn->query = TextBuffer(s, ReadVariable(s, "QUERY_STRING"), kTextCapacity);
        conn->content_type = TextBuffer(s, ReadVariable(s, "CONTENT_TYPE"), kTextCapacity);
        conn->ecb =
            static_cast<EXTENSION_CONTROL_BLOCK*>(Allocate(s, sizeof(EXTENSION_CONTROL_BLOCK)));
    }
    if (conn == nullptr || !conn->path_translated || !conn->path_info || !conn->method ||
        !conn->query || !conn->content_type || !conn->ecb) {
        if (conn != nullptr) {
            FreeTexts(s, conn);
            Free(s, conn->ecb);
            Free(s, conn);
        }
        CoUninitialize();
        SendError(s, 500, texts::kOutOfMemory);
        return;
    }

    EXTENSION_CONTROL_BLOCK* ecb = conn->ecb;
    ecb->cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
    ecb->dwVersion = HSE_VERSION;
    ecb->ConnID = conn;
    ecb->dwHttpStatusCode = 200;
    ecb->lpszLogData[0] = '\0';
    ecb->lpszMethod = conn->method;
    ecb->lpszQueryString = conn->query;
    ecb->lpszPathInfo = conn->path_info;
    ecb->lpszPathTranslated = conn->path_translated;
    ecb->cbTotalBytes = TotalBytes(ReadVariable(s, "CONTENT_LENGTH"));
    ecb->cbAvailable = 0;
    ecb->lpbData = nullptr;
    ecb->lpszContentType = conn->content_type;
    ecb->GetServerVariable = &GetServerVariable;
    ecb->WriteClient = &WriteClient;
    ecb->ReadClient = &ReadClient;
    ecb->ServerSupportFunction = &ServerSupportFunction;
    conn->block.store(s);

    const DWORD result = extension->http_extension_proc(ecb);
    // Only a pending request stays open; any other answer, including
    // values the interface does not define, ends it, so that a faulty
    // extension cannot leave the client waiting for ever.
    if (result != HSE_STATUS_PENDING) Complete(conn);
}

}  // namespace korva::isapi
