// Ending every program of a name: asked politely over the channel first, then killed.
#pragma once

namespace quillar {

// Sends Suicide from tag to the channel of that name, then kills each of this user's programs
// whose file has the name's program file name (programFileOf: "KORVENTAQuillarMonitor.exe" is
// the program KORVENTAQuillarMonitor); true when none runs afterwards.
bool killProcess(const char* tag, const char* name);

} // namespace quillar
