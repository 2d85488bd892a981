/* Sample ISAPI extension that answers asynchronously: HttpExtensionProc
 * queues the request and returns HSE_STATUS_PENDING; the extension's own
 * worker thread writes the answer and ends the request with
 * HSE_REQ_DONE_WITH_SESSION. TerminateExtension drains the queue and joins the
 * worker, so no code of the library runs once it is unloaded. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugins/isapi/isapi.h"

struct Job {
    EXTENSION_CONTROL_BLOCK* ecb;
    struct Job* next;
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
static struct Job* g_head;
static struct Job* g_tail;
static int g_stopping;
static int g_started;
static pthread_t g_worker;
static unsigned long g_answered;

static void Put(EXTENSION_CONTROL_BLOCK* ecb, const char* text) {
    DWORD n = (DWORD)strlen(text);
    ecb->WriteClient(ecb->ConnID, (LPVOID)text, &n, HSE_IO_SYNC);
}

static void Answer(EXTENSION_CONTROL_BLOCK* ecb, unsigned long number) {
    char line[64];
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, "200 OK", NULL,
                               (LPDWORD) "Content-Type: text/plain\r\n\r\n");
    Put(ecb, "Answered asynchronously by the extension's worker thread.\r\n");
    snprintf(line, sizeof line, "Answer number: %lu\r\n", number);
    Put(ecb, line);
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, NULL, NULL, NULL);
}

static void* Worker(void* unused) {
    (void)unused;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        struct Job* job;
        unsigned long number;
        while (g_head == NULL && !g_stopping) pthread_cond_wait(&g_wake, &g_lock);
        if (g_head == NULL) break; /* stopping and nothing left */
        job = g_head;
        g_head = job->next;
        if (g_head == NULL) g_tail = NULL;
        number = ++g_answered;
        pthread_mutex_unlock(&g_lock);
        Answer(job->ecb, number);
        free(job);
        pthread_mutex_lock(&g_lock);
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* info) {
    BOOL ok;
    info->dwExtensionVersion = HSE_VERSION;
    strncpy(info->lpszExtensionDesc, "Korva sample: asynchronous answer",
            HSE_MAX_EXT_DLL_NAME_LEN - 1);
    pthread_mutex_lock(&g_lock);
    if (!g_started) {
        g_stopping = 0;
        g_started = pthread_create(&g_worker, NULL, Worker, NULL) == 0;
    }
    ok = g_started;
    pthread_mutex_unlock(&g_lock);
    return ok;
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    struct Job* job = (struct Job*)malloc(sizeof *job);
    int queued = 0;
    if (job != NULL) {
        job->ecb = ecb;
        job->next = NULL;
        pthread_mutex_lock(&g_lock);
        if (g_started && !g_stopping) {
            if (g_tail != NULL)
                g_tail->next = job;
            else
                g_head = job;
            g_tail = job;
            queued = 1;
            pthread_cond_signal(&g_wake);
        }
        pthread_mutex_unlock(&g_lock);
    }
    if (!queued) {
        free(job);
        return HSE_STATUS_ERROR;
    }
    /* From here on the request belongs to the worker: the control block may
     * already be gone when this returns. */
    return HSE_STATUS_PENDING;
}

BOOL WINAPI TerminateExtension(DWORD flags) {
    int started;
    (void)flags;
    pthread_mutex_lock(&g_lock);
    g_stopping = 1;
    started = g_started;
    g_started = 0;
    pthread_cond_broadcast(&g_wake);
    pthread_mutex_unlock(&g_lock);
    if (started) pthread_join(g_worker, NULL);
    return TRUE;
}
