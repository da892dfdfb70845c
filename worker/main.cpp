// KORVENTAQuillarWorker: started with one switch by the installer and the other programs.
#include <cstdio>
#include <cstring>

#include "log.h"
#include "log_setup.h"
#include "os_identity.h"
#include "toolbox.h"

int main(int argc, char** argv) {
    const std::string prefix = "QuillarWorker-" + quillar::makeRunId();
    quillar::setLog(prefix.c_str());
    const auto flags = quillar::getOsFlags();
    quillar::logNormal("Environment: ", quillar::getOsName(flags).c_str());
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s -<switch>\n", argv[0]);
        return 1;
    }
    std::fprintf(stderr, "%s: unknown switch %s\n", argv[0], argv[1]);
    return 1;
}
