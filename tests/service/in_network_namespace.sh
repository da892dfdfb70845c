# Runs the command in a new network namespace whose loopback interface is up. Root keeps its
# real user ids there (so that a test can act as another user); anyone else gets a new user
# namespace as well.
PATH="$PATH:/usr/sbin:/sbin"
export PATH
if [ "$(id -u)" = 0 ]; then isolate=-n; else isolate=-rn; fi
exec unshare $isolate sh -c 'ip link set lo up && exec "$@"' sh "$@"
