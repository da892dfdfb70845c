# Runs the command in a new user and network namespace whose loopback interface is up.
PATH="$PATH:/usr/sbin:/sbin"
export PATH
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
