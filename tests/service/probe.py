#!/usr/bin/python3
"""Run by the listener in place of the program, as one request process of an
instance: a stand-in for a request that an attacker has taken over.

"hold" makes it announce its PID and become the program (its argument),
waiting for a request: a sibling to attack. "probe PID" tries to reach that sibling and
prints one line per attempt, "NAME allowed" or "NAME denied ERRNO".
"""

import ctypes
import errno
import os
import sys

SYS_PROCESS_VM_READV = 310
SYS_PIDFD_OPEN = 434
PTRACE_ATTACH, PTRACE_DETACH = 16, 17
DENIED = (errno.EPERM, errno.EACCES, errno.ENOENT)


class IoVec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("length", ctypes.c_size_t)]


def attempts(libc, pid):
    buffer = ctypes.create_string_buffer(16)
    local = IoVec(ctypes.cast(buffer, ctypes.c_void_p), 16)
    remote = IoVec(4096, 16)  # never mapped: EFAULT once the call is allowed
    yield "kill", lambda: libc.kill(pid, 0)
    yield "ptrace", lambda: libc.ptrace(PTRACE_ATTACH, pid, None, None)
    yield "process_vm_readv", lambda: libc.syscall(SYS_PROCESS_VM_READV, pid, ctypes.byref(local),
                                                   1, ctypes.byref(remote), 1, 0)
    yield "pidfd_open", lambda: libc.syscall(SYS_PIDFD_OPEN, pid, 0)
    yield "proc_mem", lambda: os.open("/proc/%d/mem" % pid, os.O_RDONLY)


def probe(pid):
    libc = ctypes.CDLL(None, use_errno=True)
    for name, attempt in attempts(libc, pid):
        try:
            result = attempt()
            error = ctypes.get_errno() if result == -1 else 0
        except OSError as failure:
            error = failure.errno
        if name == "ptrace" and error == 0:
            libc.ptrace(PTRACE_DETACH, pid, None, None)
        if error in DENIED:
            print(name, "denied", errno.errorcode[error])
        else:
            print(name, "allowed")
    sys.stdout.flush()


def main():
    words = sys.stdin.buffer.readline().split()
    if words == [b"hold"]:
        print(os.getpid(), flush=True)
        os.execv(sys.argv[1], sys.argv[1:2])
    if len(words) == 2 and words[0] == b"probe":
        probe(int(words[1]))


if __name__ == "__main__":
    main()
