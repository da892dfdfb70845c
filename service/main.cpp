// The service program: everything happens in runService.
#include <string>

#include "service_app.h"

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    return quillar::service::runService(commandLine);
}
