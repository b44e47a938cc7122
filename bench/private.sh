#!/bin/sh
# Runs COMMAND inside the fresh mount and network namespaces that unshare has
# just made (bench/measure.py starts it so). It brings the namespace's
# loopback up and rebuilds /dev as the machine's, except that /dev/log is a
# symbolic link to DIRECTORY/log, where bench/drain.py listens: each request
# then pays for its syslog line without filling the machine's journal. Every
# mount made here is private to the namespace.
#
#   unshare -m -n sh bench/private.sh DIRECTORY COMMAND...
set -eu
directory="$1"
shift
ip link set lo up
real="$directory/dev"
mkdir "$real"
mount --rbind /dev "$real"
mount -t tmpfs -o mode=755 tmpfs /dev
for entry in "$real"/*; do
    name="${entry##*/}"
    if [ "$name" = log ]; then
        continue
    elif [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "/dev/$name"
    elif [ -d "$entry" ]; then
        mkdir "/dev/$name"
        mount --rbind "$entry" "/dev/$name"
    else
        touch "/dev/$name"
        mount --bind "$entry" "/dev/$name"
    fi
done
# Nothing below DIRECTORY stays mounted, so removing it cannot reach /dev.
umount -l "$real"
rmdir "$real"
ln -s "$directory/log" /dev/log
exec "$@"
