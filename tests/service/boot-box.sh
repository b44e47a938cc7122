#!/bin/sh
# Boots systemd as PID 1 of the namespaces this script runs in:
#   unshare --pid --fork --mount --net --uts --ipc --mount-proc boot-box.sh STAGE TARGET [--dry-run]
# Before anything starts, every directory that systemd or a service writes
# is covered by a tmpfs of this mount namespace, so that nothing of the
# machine's /tmp, /var, /run, /dev or /etc/systemd is touched: at boot
# systemd empties /tmp, and the machine's /tmp is shared.
#
# STAGE holds what the box gets: units/ (into /etc/systemd/system),
# generators/ (into /run/systemd/system-generators), files/ (a tree of
# files put at the same paths in the box), masked (units to mask, one a
# line). --dry-run does everything but the final exec and prints the mounts.
set -eu
stage=$1
target=$2

mount --make-rprivate /

# /run first: the stage is reached through it once /tmp is covered.
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /run
mkdir -p /run/box/stage /run/box/cover /run/lock /run/systemd/system-generators
mount --bind "$stage" /run/box/stage
mount -o remount,bind,ro /run/box/stage
stage=/run/box/stage

# Everything systemd, journald and the services write.
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /var
mkdir -p /var/tmp /var/log/journal /var/lib/systemd /var/cache
ln -s /run /var/run
ln -s /run/lock /var/lock
for directory in /tmp /var/tmp; do
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$directory"
done
for directory in /var/log/journal /etc/systemd/system; do
    mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$directory"
done
if [ -d /usr/local/lib/systemd/system ]; then
    mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /usr/local/lib/systemd/system
fi

# A /dev of the box's own: the socket units of journald make /dev/log, and
# nothing may reach the machine's devices.
mount -t tmpfs -o mode=755,nosuid tmpfs /run/box/cover
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    name=${node%%:*}
    numbers=${node#*:}
    mknod -m 666 "/run/box/cover/$name" c "${numbers%%:*}" "${numbers#*:}"
done
mkdir /run/box/cover/pts /run/box/cover/shm /run/box/cover/mqueue
ln -s pts/ptmx /run/box/cover/ptmx
ln -s /proc/self/fd /run/box/cover/fd
mount --move /run/box/cover /dev
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
mount -t mqueue mqueue /dev/mqueue

# The kernel's settings and devices stay as they are.
mount -o remount,bind,ro /sys
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys

# Files at their paths. Where the file is missing, the nearest directory
# above it that exists is covered first by a tmpfs that holds what it held
# (each entry bound in), so that nothing is created on the machine's file
# system.
covered=0
(cd "$stage/files" 2>/dev/null && find . -type f) | while read -r file; do
    path=${file#.}
    if [ ! -e "$path" ]; then
        directory=$(dirname "$path")
        while [ ! -d "$directory" ]; do
            directory=$(dirname "$directory")
        done
        if [ "$(findmnt -n -o FSTYPE --target "$directory")" != tmpfs ]; then
            covered=$((covered + 1))
            copy=/run/box/copy$covered
            mkdir -p "$copy"
            mount -t tmpfs -o mode=755 tmpfs "$copy"
            for entry in "$directory"/* "$directory"/.[!.]*; do
                name=${entry##*/}
                if [ -L "$entry" ]; then
                    cp -P "$entry" "$copy/$name"
                elif [ -d "$entry" ]; then
                    mkdir "$copy/$name"
                    mount --rbind "$entry" "$copy/$name"
                elif [ -e "$entry" ]; then
                    touch "$copy/$name"
                    mount --bind "$entry" "$copy/$name"
                fi
            done
            mount --move "$copy" "$directory"
        fi
        mkdir -p "$(dirname "$path")"
        touch "$path"
    fi
    mount --bind "$stage/files$path" "$path"
done

# Only journald and the units under test run: every unit that sysinit,
# local-fs, sockets, timers and paths want is masked, but journald's, and
# every generator but those of the stage.
for wants in sysinit local-fs sockets timers paths; do
    for unit in /lib/systemd/system/$wants.target.wants/* /usr/lib/systemd/system/$wants.target.wants/*; do
        [ -e "$unit" ] || [ -L "$unit" ] || continue
        case ${unit##*/} in
        systemd-journald*) ;;
        *) ln -sf /dev/null "/etc/systemd/system/${unit##*/}" ;;
        esac
    done
done
if [ -f "$stage/masked" ]; then
    while read -r unit; do
        ln -sf /dev/null "/etc/systemd/system/$unit"
    done <"$stage/masked"
fi
for generator in /lib/systemd/system-generators/* /usr/lib/systemd/system-generators/* \
    /usr/local/lib/systemd/system-generators/* /etc/systemd/system-generators/*; do
    [ -e "$generator" ] || continue
    ln -sf /dev/null "/run/systemd/system-generators/${generator##*/}"
done
if [ -d "$stage/units" ]; then
    cp -a "$stage/units/." /etc/systemd/system/
fi
if [ -d "$stage/generators" ]; then
    for generator in "$stage"/generators/*; do
        [ -e "$generator" ] || continue
        rm -f "/run/systemd/system-generators/${generator##*/}"
        cp -a "$generator" /run/systemd/system-generators/
    done
fi

ip link set lo up
hostname wickerferry-box

if [ "${3:-}" = --dry-run ]; then
    findmnt -rn -o TARGET,FSTYPE,OPTIONS
    exit 0
fi
export container=wickerferry-box
exec /lib/systemd/systemd --system --unit="$target"
