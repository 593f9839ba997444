#!/usr/bin/env python3
"""restrict_address_families.py FAMILY... -- COMMAND...: runs COMMAND as systemd's
RestrictAddressFamilies=FAMILY... does (x86-64 and its socket() alone): a socket of any other
family fails with EAFNOSUPPORT, and nothing gains privileges at exec."""
import ctypes
import errno
import os
import socket
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
AUDIT_ARCH_X86_64 = 0xC000003E
NR_SOCKET = 41
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06


def main():
    split = sys.argv.index("--")
    families = [getattr(socket, name) for name in sys.argv[1:split]]
    command = sys.argv[split + 1:]
    if os.uname().machine != "x86_64":
        os.execvp(command[0], command)

    def op(code, k, jt=0, jf=0):
        return struct.pack("HBBI", code, jt, jf, k)

    allow, deny = op(BPF_RET_K, SECCOMP_RET_ALLOW), op(BPF_RET_K, SECCOMP_RET_ERRNO | errno.EAFNOSUPPORT)
    program = [op(BPF_LD_W_ABS, 4), op(BPF_JEQ_K, AUDIT_ARCH_X86_64, 1, 0), allow,
               op(BPF_LD_W_ABS, 0), op(BPF_JEQ_K, NR_SOCKET, 1, 0), allow,
               op(BPF_LD_W_ABS, 16)]
    for index, family in enumerate(families):
        # Jumps to the allow at the end; past the last comparison lies the deny.
        program.append(op(BPF_JEQ_K, int(family), len(families) - index, 0))
    program += [deny, allow]
    code = b"".join(program)
    buffer = ctypes.create_string_buffer(code)

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = Program(len(program), ctypes.addressof(buffer))
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog)) != 0:
        sys.exit(f"seccomp: {os.strerror(ctypes.get_errno())}")
    os.execvp(command[0], command)


main()
