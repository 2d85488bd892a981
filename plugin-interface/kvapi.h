/* KVAPI: the binary contract between the Korva server process (the host) and
 * its plugin modules. A module exports exactly the four Korva_* entry points;
 * everything else it needs arrives in the korva_server block. Host functions
 * may be called from any thread, including threads a module created. */
#ifndef KORVA_KVAPI_H
#define KORVA_KVAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define KVAPI __stdcall
#else
#define KVAPI
#endif

#if defined(_WIN32)
#define KORVA_PLUGIN_EXPORT __declspec(dllexport)
#else
#define KORVA_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct korva_server korva_server;

/* Every host function returns exactly 1 for success and 0 for failure. */
typedef int32_t(KVAPI *KV_SERVICE_FN)(korva_server *s, int32_t code, int32_t param, void *data,
                                      uint32_t extra);
typedef int32_t(KVAPI *KV_GET_VARIABLE_FN)(korva_server *s, const char *name, void *buffer,
                                           uint32_t *size);
typedef int32_t(KVAPI *KV_READ_BODY_FN)(korva_server *s, void *buffer, uint32_t capacity,
                                        uint32_t *bytes_read);
/* A write of 0 bytes sends nothing (not even the header) and answers 0 once
   nobody takes the response any more (the client went away). */
typedef int32_t(KVAPI *KV_WRITE_BODY_FN)(korva_server *s, const void *data, uint32_t length);

/* The host block: initialisation block and request block alike. The reserved
 * words belong to the host; `listener` is only compared and copied. */
struct korva_server {
    uintptr_t reserved0;
    uintptr_t listener;
    uintptr_t reserved2;
    KV_SERVICE_FN Service;
    KV_GET_VARIABLE_FN GetVariable;
    KV_READ_BODY_FN ReadBody;
    KV_WRITE_BODY_FN WriteBody;
};

#if defined(__cplusplus) && (defined(_WIN32) && !defined(_WIN64))
static_assert(sizeof(korva_server) == 7 * 4, "seven 32-bit words on 32-bit builds");
#endif

/* Service codes. */
enum {
    KV_REGISTER_HOOK = 0,
    KV_LOG = 1,
    KV_SEND_ERROR = 2,
    KV_SEND_HEADERS = 4,
    KV_END_REQUEST = 5,
    KV_CONNECTION_COUNT = 6,
    KV_ALLOC = 7,
    KV_FREE = 8,
    KV_BODY_CALLBACK = 9,
    KV_IMPERSONATION_TOKEN = 10,
    KV_SET_REQUEST_VALUE = 11,
    /* Extensions; a host without them answers 0. */
    KV_TRY_PROC = 12,      /* at initialisation: data points to a KORVA_PLUGIN_PROC_FN */
    KV_WAIT_READABLE = 13, /* on a request: data points to a kv_wait */
    KV_GET_VARIABLES = 14, /* on a request: data points to a kv_variables */
    KV_SAME_SITE = 15,     /* on a request: data points to a variable holding a host text */
    KV_GET_ENVIRONMENT = 16 /* on a request: data points to a kv_environment */
};

/* KV_SAME_SITE answers 1 when a request on the same connection whose Host
   header were the given text (a name, an optional port) would be served by
   the site that serves this request, whatever this request's own Host says.
   A module that keeps settings per host name uses it so that no spelling of
   the Host header (case, port or none, an address, an unknown name that the
   port's site takes) walks round them. */

/* KV_GET_ENVIRONMENT: the application environment of a request, the pairs an
   application started for it should see beside the CGI variables: the site's
   own settings first, then those set on the request (KV_SET_REQUEST_VALUE
   with KV_VALUE_ENVIRONMENT); one pair per name, the last value set winning.
   The host calls `found` for each pair (texts not terminated, valid only
   during that call; `found` must not call the host) and answers 1, or 0
   having called nothing when it cannot. GetVariable answers "ENV:NAME" with
   the value of the pair NAME. */
typedef void(KVAPI *KV_PAIR_FN)(void *context, const char *name, uint32_t name_length,
                                const char *value, uint32_t value_length);
typedef struct kv_environment {
    KV_PAIR_FN found;
    void *context;
} kv_environment;

/* KV_GET_VARIABLES: several server variables in one call. For each of `names`
   that GetVariable would answer, in order, the host calls `found` with its
   index and value (`length` bytes, not terminated, valid only during that
   call); `found` must not call the host. Answers 1, or 0 having called
   nothing when it cannot. */
typedef void(KVAPI *KV_VARIABLE_FN)(void *context, uint32_t index, const char *value, uint32_t length);
typedef struct kv_variables {
    const char *const *names;
    uint32_t count;
    KV_VARIABLE_FN found;
    void *context;
} kv_variables;

/* KV_TRY_PROC registers a procedure the host may call instead of
   Korva_PluginProc on a thread that must never wait (one of the threads that
   serve every client). It returns KV_TRY_LATER when it did nothing because
   the request would make it wait; the host then calls Korva_PluginProc on a
   thread that may wait. Any other result means it took the request, as
   Korva_PluginProc would have; it waits for its application only through
   KV_WAIT_READABLE. The host offers such calls only where it offers
   KV_WAIT_READABLE too. */
#define KV_TRY_LATER (-1)

/* KV_WAIT_READABLE: the host calls `ready` once `handle` (a socket the module
   owns and keeps open meanwhile) has bytes to read or has ended, with
   `where` KV_READY_NOW, on a thread that must not wait; the module reads what
   is there without waiting and answers KV_WAIT_DONE (finished with the
   handle; the host no longer looks at it), KV_WAIT_AGAIN (wait once more) or
   KV_WAIT_ON_WORKER (call again with KV_READY_WORKER). With KV_READY_WORKER
   the call is on a thread that may wait, and the host no longer watches the
   handle: once `timeout_ms` passed, once 200 ms passed after a KV_WAIT_AGAIN
   without the handle becoming readable (the module holds part of an answer
   that its client should see), when the request is abandoned (its client
   left), or when asked. Exactly
   one call with KV_WAIT_DONE's or KV_READY_WORKER's effect ends each wait; a
   request has one wait at a time. */
typedef int32_t(KVAPI *KV_READY_FN)(korva_server *s, void *context, int32_t where);
typedef struct kv_wait {
    intptr_t handle;
    uint32_t timeout_ms;
    KV_READY_FN ready;
    void *context;
} kv_wait;
enum { KV_READY_NOW = 0, KV_READY_WORKER = 1 };
enum { KV_WAIT_DONE = 0, KV_WAIT_AGAIN = 1, KV_WAIT_ON_WORKER = 2 };

/* The param of KV_END_REQUEST: how the response ended. A module that ends a
   response it could not complete (its source failed after the header went
   out) says so, and the host ends it so that the client sees the failure. */
enum {
    KV_END_COMPLETE = 0,
    KV_END_FAILED = 1
};

/* Values that KV_SET_REQUEST_VALUE replaces. */
enum {
    KV_VALUE_PHYSICAL_PATH = 1,
    KV_VALUE_QUERY_STRING = 2,
    KV_VALUE_REQUEST_URI = 4,
    /* An extension: "NAME=VALUE" sets one pair of the request's application
       environment (see KV_GET_ENVIRONMENT); "NAME" alone removes it. */
    KV_VALUE_ENVIRONMENT = 8
};

/* A host variable (an extension): the physical path of the script when the
   host found it to be a regular file as it chose the module for the request.
   A module that must not run a missing script need not look for it again
   when this names the file it would look for. */
#define KV_VAR_SCRIPT_FILE "KORVA_SCRIPT_FILE"

/* Hook kinds. */
enum {
    KV_HOOK_REQUEST = 3,
    KV_HOOK_TRAFFIC_UP = 5,
    KV_HOOK_TRAFFIC_DOWN = 6
};

/* Request hook (plain C convention): 1 = continue, 0 = the hook answered. */
typedef int32_t (*KV_REQUEST_HOOK_FN)(korva_server *s, int32_t kind);
/* Traffic hook: bytes is added as a signed count. */
typedef int32_t(KVAPI *KV_TRAFFIC_HOOK_FN)(korva_server *s, int32_t kind, int32_t unused,
                                           int32_t bytes);
/* Body callback: successive portions of a request body, with the module's context. */
typedef int32_t(KVAPI *KV_BODY_CALLBACK_FN)(void *first, const void *data, uint32_t length,
                                            void *context);

typedef uint8_t kv_bool;

typedef void(KVAPI *KORVA_GET_PLUGIN_INFO_FN)(char **name, char **version, char **author,
                                              char **description);
typedef kv_bool(KVAPI *KORVA_INIT_PLUGIN_FN)(const char *version, korva_server *s);
typedef int32_t(KVAPI *KORVA_PLUGIN_PROC_FN)(korva_server *s);
typedef void(KVAPI *KORVA_FREE_PLUGIN_FN)(void);

KORVA_PLUGIN_EXPORT void KVAPI Korva_GetPluginInfo(char **lpszPluginName, char **lpszVersion,
                                                   char **lpszAuthor, char **lpszDescription);
KORVA_PLUGIN_EXPORT kv_bool KVAPI Korva_InitPlugin(const char *lpszVersion, korva_server *s);
KORVA_PLUGIN_EXPORT int32_t KVAPI Korva_PluginProc(korva_server *s);
KORVA_PLUGIN_EXPORT void KVAPI Korva_FreePlugin(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVA_KVAPI_H */
