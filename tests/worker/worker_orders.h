// The worker's command lines that order the monitor, and what the monitor receives for each:
// the switches are whole command lines whose letter case does not count.
#pragma once

#include <string>
#include <vector>

namespace quillar::testing {

struct WorkerOrder {
    std::vector<std::string> arguments;
    const char* received; // nothing for a command line that is no order
};

inline const WorkerOrder workerOrders[] = {
    {{"-start"}, "QuillarInstruction_Start"},
    {{"-STOP"}, "QuillarInstruction_Stop"},
    {{"-Restart"}, "QuillarInstruction_Restart"},
    {{"-monitorstart"}, nullptr},
    {{"-stop", "now"}, nullptr},
    {{"stop"}, nullptr},
};

} // namespace quillar::testing
