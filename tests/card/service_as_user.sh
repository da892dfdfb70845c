#!/bin/sh
# The service program (QUILLAR_CARD_SERVICE_PROGRAM) through as_service_user.sh.
exec "$(dirname "$0")/as_service_user.sh" "$QUILLAR_CARD_SERVICE_PROGRAM" "$@"
