// KORVENTAQuillarWorker: started with one switch by the installer and the other programs.
#include <cstdio>
#include <string_view>

#include "base/ascii.h"
#include "install_cert.h"
#include "log/log.h"
#include "program/log_setup.h"
#include "program/os_identity.h"
#include "toolbox/random.h"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s -installCert [-renew]\n", program);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string prefix = "QuillarWorker-" + quillar::makeRunId();
    quillar::setLog(prefix.c_str());
    const auto flags = quillar::getOsFlags();
    quillar::logNormal("Environment: ", quillar::getOsName(flags).c_str());
    if (argc >= 2 && quillar::equalsIgnoringCase(argv[1], "-installCert")) {
        if (argc == 2)
            return quillar::worker::installCert(false);
        if (argc == 3 && quillar::equalsIgnoringCase(argv[2], "-renew"))
            return quillar::worker::installCert(true);
    }
    return usage(argv[0]);
}
