// The stores of trusted certification authorities: the machine's, and the user's own (the
// certificate databases the browsers read).
// On Windows the system certificate stores named "ROOT": machineAndUser reaches the local
// machine's alone (every user's view of the trusted roots holds it), userOnly the user's own,
// where Windows asks the user to confirm each addition and removal. The outcome's store is
// "LocalMachine\ROOT" or "CurrentUser\ROOT", its error number the system's error code.
#pragma once

#include <string>
#include <vector>

namespace quillar::platform {

struct TrustedRoot {
    std::string pem;         // the certificate, PEM
    std::string fingerprint; // SHA-256 of its DER form, lower-case hex
    std::string nickname;    // the name it is listed under where entries have names
};

struct StoreOutcome {
    enum class Result {
        added,   // put in
        present, // it was there already
        removed, // taken out
        absent,  // it was not there
        skipped, // the store is listed but missing
        failed,  // see errorNumber and detail
    };
    bool machine = false; // the machine's store (needs the administrator), else the user's
    std::string store;    // which store: a file or a database folder
    Result result = Result::failed;
    // The machine store only: whether the store could be opened at all, and the system's error
    // number of a failure.
    bool opened = true;
    int errorNumber = 0;
    std::string detail; // what went wrong, for the log
};

// Which stores an operation reaches: the machine's and the user's, or the user's alone (the
// machine store then is neither read nor written, whoever runs it).
enum class StoreScope { machineAndUser, userOnly };

// Puts the root into the machine store and every user store there is, trusted to identify TLS
// servers and nothing else. A store that already holds it keeps one copy. Every store is tried,
// whatever happened to the others.
std::vector<StoreOutcome> addTrustedRoot(const TrustedRoot& root,
                                         StoreScope scope = StoreScope::machineAndUser);

// Takes the root, and only the root, out of every store: an entry goes when it is this very
// certificate, whatever it is named; entries of other certificates stay, whatever they are
// named.
std::vector<StoreOutcome> removeTrustedRoot(const TrustedRoot& root,
                                            StoreScope scope = StoreScope::machineAndUser);

} // namespace quillar::platform
