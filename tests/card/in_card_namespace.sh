# Runs the command where the card tests' PC/SC stack is private: a new network namespace whose
# loopback interface is up (the virtual reader driver listens on every address) and a new mount
# namespace with a tmpfs on /run/pcscd (so the daemon's socket there is not the machine's).
# Root keeps its real user ids (the tests start pcscd as root and the service as another user);
# anyone else gets a new user namespace as well. QUILLAR_CARD_NAMESPACE tells the tests it holds.
PATH="$PATH:/usr/sbin:/sbin"
export PATH
if [ "$(id -u)" = 0 ]; then isolate="-n -m"; else isolate="-rn -m"; fi
# shellcheck disable=SC2086
exec unshare $isolate --propagation private sh -c '
  ip link set lo up || exit 1
  if [ -d /run/pcscd ] || mkdir -p /run/pcscd 2>/dev/null; then
    mount -t tmpfs -o mode=0755 quillar-pcscd /run/pcscd && export QUILLAR_CARD_NAMESPACE=1
  fi
  exec "$@"' sh "$@"
