// The signing adapter's dialogs: the PIN prompt and the consent question, each shown by a
// pinentry program (the desktop's own dialog for secrets) that this process starts and talks to
// over the Assuan protocol, one program per dialog.
//
// The dialogs take turns (dialog_turn.h): a call first waits, up to dialogTurnWait, until no
// other dialog of the user's (another thread's, another session's, another process's) is open,
// and keeps the turn until its program has ended. Its timeout counts from when its turn came:
// from then on a call holds its caller at most until its timeout has passed plus about half a
// second, for a watchdog ends the program (its process group, when it has its own) at the
// deadline whether or not it honours SETTIMEOUT. A program ended by a signal from elsewhere (the
// service ending its children as it stops) ends the call at once, as cancelled, and the next
// dialog's turn comes. While a call talks to the program, SIGPIPE is held back in the calling
// thread, and the process-wide SIGPIPE disposition that libassuan changes on its first
// connection is put back. Nothing is logged; a PIN is only ever held in a SecurePin.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "secure_pin.h"

namespace quillar::sign {

enum class DialogOutcome { accepted, cancelled, timedOut, failed };

// The longest wait for the turn; a call that does not get it by then is answered timedOut
// without a dialog.
inline constexpr std::chrono::minutes dialogTurnWait{10};

struct PinDialog {
    std::string title;       // e.g. "KORVENTAQuillar"
    std::string description; // who asks and for what: origin, token label, certificate subject,
                             // a few-tries warning
    std::string prompt;      // e.g. "PIN:"
    std::string error;       // shown after a wrong PIN; empty: none
};

struct PinAnswer {
    DialogOutcome outcome = DialogOutcome::failed;
    SecurePin pin;       // the PIN when accepted (may be empty); empty otherwise
    std::string problem; // for failed: what went wrong, never a secret
};

// Each text goes to the program percent-escaped, as valid UTF-8 (an invalid byte and a bidi
// embedding, override or isolate character become U+FFFD), cut at a character with "…" so that
// its command stays within Assuan's 1,000 bytes.
// accepted: the PIN was entered; cancelled: the user cancelled, or the program was ended by
// another's signal; timedOut: the pinentry's own timeout or ours, or no turn within
// dialogTurnWait; failed: no turn (its lock refused), no program, no dialog, not Assuan, a PIN
// over SecurePin::capacity.
PinAnswer askPin(const PinDialog& dialog,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

enum class ConsentChoice { always, once, deny };

struct ConsentAnswer {
    DialogOutcome outcome = DialogOutcome::failed;
    ConsentChoice choice = ConsentChoice::deny; // always/once only when accepted
    std::string problem;                        // for failed: what went wrong
};

// The dialog "<origin> wants to use your certificates" with three buttons: "Allow always" (OK;
// accepted, always), "Allow once" (NOTOK; accepted, once), "Deny" (cancel; cancelled, deny).
ConsentAnswer askConsent(const std::string& origin,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// $QUILLAR_PINENTRY when set and not empty, else "/usr/bin/pinentry" (Debian's alternative
// picks the desktop's flavour). A name without "/" is looked up in $PATH when a dialog starts.
std::string pinentryProgram();

// The text as one argument of an Assuan command: "%", every byte below 0x20, DEL and a leading
// blank percent-escaped, invalid UTF-8 and bidi controls replaced by U+FFFD, at most `room`
// bytes (cut at a whole character, with "…" at the end when cut). For the tests.
std::string assuanArgument(std::string_view text, std::size_t room);

} // namespace quillar::sign
