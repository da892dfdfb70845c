/* The interface between the service and an adapter library.
 *
 * An adapter is a shared library installed below the service's program folder as
 * <LibDir>/<ComName>.so. The service copies it into a per-session folder and loads the copy,
 * so every session has its own instance of the library and of its static state. It looks up
 * two exports by exact name; at least one must exist:
 *
 *   callJsonMapMethod(request, functionName)  every call when exported; the request map is the
 *                                             service's and may be read and changed in place
 *   callMethod(requestJson)                   used when callJsonMapMethod is missing: the
 *                                             request as flat JSON text
 *
 * Calling order per session, one call at a time, always on one thread at a time:
 *   1. "Quillar_Unlock" with "url" = the caller's origin: answer "0" to accept the caller;
 *      any other text refuses it and reaches the page as "result".
 *   2. "Quillar_GetVersion": answer the version text (parts separated by "." or ","), not
 *      empty; a whole number from 61000 to 61999 reports an error code instead.
 *   3. Any number of ordinary calls with the page's request and its "FunctionName".
 *   4. "Quillar_Release" before the library is unloaded; the answer is ignored.
 * The built-in requests 1, 2 and 4 carry "functionname" (the same name), "AdapterJsonKeyCheck"
 * = "true" and "QuillarFunctionIndex" = "-2", "-1" or "-3". An adapter with only callMethod
 * receives them as flat JSON text with the same keys.
 *
 * An adapter may also export cancelCall(void), for calls that wait (for a token, a person):
 * the service calls it from another thread while a call of this instance runs, once the
 * session was closed or the page that made the call went away. It must return at once (set a
 * flag); the running call should then end soon, and whatever it answers may be dropped. The
 * service calls it only while a call runs, and again about four times a second until that call
 * returns (a cancel may land just before the call clears the flag); a call clears what an
 * earlier cancel left when it begins.
 *
 * Memory: every text placed into a map must come from malloc/calloc, because the service
 * releases it with free. An answer is a NUL-terminated text that stays the adapter's: the
 * service copies it at once and never frees it, so a static or per-instance buffer will do. */
#ifndef QUILLAR_ADAPTER_H
#define QUILLAR_ADAPTER_H

#include <quillar/jsonmap.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef _WIN32
#define QUILLAR_ADAPTER_EXPORT __declspec(dllexport)
#else
#define QUILLAR_ADAPTER_EXPORT __attribute__((visibility("default")))
#endif

/* Names of the exports. */
#define QUILLAR_CALL_JSON_MAP_METHOD "callJsonMapMethod"
#define QUILLAR_CALL_METHOD "callMethod"

/* The built-in requests and their keys. */
#define QUILLAR_FUNCTION_UNLOCK "Quillar_Unlock"
#define QUILLAR_FUNCTION_GET_VERSION "Quillar_GetVersion"
#define QUILLAR_FUNCTION_RELEASE "Quillar_Release"
#define QUILLAR_KEY_FUNCTION_NAME "functionname"
#define QUILLAR_KEY_URL "url"
#define QUILLAR_KEY_JSON_KEY_CHECK "AdapterJsonKeyCheck"
#define QUILLAR_KEY_FUNCTION_INDEX "QuillarFunctionIndex"

typedef const char* (*QuillarCallJsonMapMethod)(JsonMap* request, const char* functionName);
typedef const char* (*QuillarCallMethod)(const char* requestJson);
#define QUILLAR_CANCEL_CALL "cancelCall"
typedef void (*QuillarCancelCall)(void);

#ifdef __cplusplus
}
#endif

#endif
