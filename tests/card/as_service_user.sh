#!/bin/sh
# Runs the command as the user whose id the card tests chose in QUILLAR_CARD_SERVICE_UID (the
# service, and the clients it takes connections from: it refuses other users'), with no
# supplementary groups and the environment as it is (the test's private HOME and folders); as
# the invoking user when none was chosen. One process: the command keeps this script's id.
if [ -n "${QUILLAR_CARD_SERVICE_UID:-}" ]; then
  exec setpriv --reuid="$QUILLAR_CARD_SERVICE_UID" --regid="$QUILLAR_CARD_SERVICE_UID" \
    --clear-groups -- "$@"
fi
exec "$@"
