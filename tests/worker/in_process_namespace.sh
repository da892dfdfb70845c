# Runs the command in new process and network namespaces, with a /proc of their own and the
# loopback interface up: the worker then finds, signals and kills only the processes of this
# test, and a service started here has its fixed ports to itself. The command runs as the child
# of a shell that is the namespace's first process and reaps whatever is orphaned. Root keeps
# its real user ids; anyone else gets a new user namespace as well.
PATH="$PATH:/usr/sbin:/sbin"
export PATH
if [ "$(id -u)" = 0 ]; then isolate=-pfn; else isolate=-rpfn; fi
exec unshare $isolate --mount-proc /bin/bash -c 'ip link set lo up && { "$@" & wait $!; }' bash "$@"
