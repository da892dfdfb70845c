// KORVENTAQuillarWorker: started with one switch by the installer and the other programs.
#include <cstdio>
#include <string_view>

#include "install_cert.h"
#include "log.h"
#include "log_setup.h"
#include "os_identity.h"
#include "toolbox.h"

namespace {

bool sameSwitch(std::string_view given, std::string_view name) {
    if (given.size() != name.size())
        return false;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(given[i]) != lower(name[i]))
            return false;
    }
    return true;
}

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
    if (argc >= 2 && sameSwitch(argv[1], "-installCert")) {
        if (argc == 2)
            return quillar::worker::installCert(false);
        if (argc == 3 && sameSwitch(argv[2], "-renew"))
            return quillar::worker::installCert(true);
    }
    return usage(argv[0]);
}
