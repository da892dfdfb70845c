// The demonstration adapter a page author can call: "DemoEcho" answers the request's "Data",
// "DemoOrigin" the origin the session was unlocked with, "DemoCount" how often it was called in
// this session (each session loads its own copy, so each counts for itself).
#include <cstdio>
#include <cstring>
#include <string>

#include <quillar/adapter.h>

#include "adapter_map.h"

namespace {

using quillar::adapters::mapValue;
using quillar::adapters::sameName;

std::string origin;
std::string answer;
int calls = 0;

const char* reply(std::string text) {
    answer = std::move(text);
    return answer.c_str();
}

} // namespace

extern "C" QUILLAR_ADAPTER_EXPORT const char* callJsonMapMethod(JsonMap* request,
                                                                const char* functionName) {
    if (sameName(functionName, QUILLAR_FUNCTION_UNLOCK)) {
        origin = mapValue(request, QUILLAR_KEY_URL);
        return "0";
    }
    if (sameName(functionName, QUILLAR_FUNCTION_GET_VERSION))
        return "1.0.0.1";
    if (sameName(functionName, QUILLAR_FUNCTION_RELEASE)) {
        origin.clear();
        return "0";
    }
    if (sameName(functionName, "DemoEcho"))
        return reply(mapValue(request, "Data"));
    if (sameName(functionName, "DemoOrigin"))
        return reply(origin);
    if (sameName(functionName, "DemoCount")) {
        char number[16];
        std::snprintf(number, sizeof number, "%d", ++calls);
        return reply(number);
    }
    return "Unknown function";
}
