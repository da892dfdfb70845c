// Adapters that misbehave in one way each, built from this file with QUILLAR_TEST_KIND set:
//   1 exports no entry point, 2 refuses the unlock, 3 answers an empty version,
//   4 answers the error number 61234 as its version, 5 exports only callMethod,
//   6 waits in "WaitForCancel" until the service cancels the call (cancelCall) or 30 s pass.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <quillar/adapter.h>

#include "adapter_map.h"

#ifndef QUILLAR_TEST_KIND
#error QUILLAR_TEST_KIND must be set
#endif

#if QUILLAR_TEST_KIND == 1
// Something to export, so the library is a valid one without the two entry points.
extern "C" QUILLAR_ADAPTER_EXPORT int quillarTestNothing() {
    return 0;
}

#elif QUILLAR_TEST_KIND == 5
namespace {
std::string answer;
}

// Answers the built-in requests from their JSON text and echoes every other request's text.
extern "C" QUILLAR_ADAPTER_EXPORT const char* callMethod(const char* requestJson) {
    const std::string text = requestJson != nullptr ? requestJson : "";
    if (text.find("\"functionname\":\"Quillar_Unlock\"") != std::string::npos)
        return "0";
    if (text.find("\"functionname\":\"Quillar_GetVersion\"") != std::string::npos)
        return "2.0.0.0";
    answer = "text:" + text;
    return answer.c_str();
}

#elif QUILLAR_TEST_KIND == 6
namespace {
std::mutex lock;
std::condition_variable woken;
bool cancelled = false;
const char* lastWait = "none"; // how the last wait ended
} // namespace

// "WaitForCancel" answers "cancelled" or, after 30 s, "waited"; "LastWait" tells how the last
// wait ended; every other call answers "0".
extern "C" QUILLAR_ADAPTER_EXPORT const char* callJsonMapMethod(JsonMap* /*request*/,
                                                                const char* functionName) {
    using quillar::adapters::sameName;
    std::unique_lock guard(lock);
    cancelled = false; // a cancel meant for an earlier call
    if (sameName(functionName, QUILLAR_FUNCTION_GET_VERSION))
        return "1.0.0.0";
    if (sameName(functionName, "LastWait"))
        return lastWait;
    if (!sameName(functionName, "WaitForCancel"))
        return "0";
    const bool ended = woken.wait_for(guard, std::chrono::seconds(30), [] { return cancelled; });
    lastWait = ended ? "cancelled" : "waited";
    return lastWait;
}

extern "C" QUILLAR_ADAPTER_EXPORT void cancelCall(void) {
    const std::lock_guard guard(lock);
    cancelled = true;
    woken.notify_all();
}

#else
extern "C" QUILLAR_ADAPTER_EXPORT const char* callJsonMapMethod(JsonMap* request,
                                                                const char* functionName) {
    using quillar::adapters::sameName;
    if (sameName(functionName, QUILLAR_FUNCTION_UNLOCK))
        return QUILLAR_TEST_KIND == 2 ? "Unlock refused" : "0";
    if (sameName(functionName, QUILLAR_FUNCTION_GET_VERSION))
        return QUILLAR_TEST_KIND == 3 ? "" : "61234";
    (void)request;
    return "0";
}
#endif
