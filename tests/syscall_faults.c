/* Runs a program with chosen system calls made to fail, through a seccomp
 * filter installed before it starts (the tests build this with the system's
 * C compiler).
 *
 *   syscall_faults RULE... -- PROGRAM [ARG...]
 *
 * RULE is one of
 *   NAME:ERRNO          every call of NAME fails with ERRNO
 *   NAME/N&MASK:ERRNO   only calls whose argument N has a bit of MASK set
 *   NAME/N=VALUE:ERRNO  only calls whose argument N equals VALUE
 * (argument N counted from 0, its low 32 bits compared; numbers in C
 * notation).  The first matching rule decides.  Exits 99 when the filter
 * cannot be installed, 98 when the program cannot be run and 97 on a rule
 * it does not understand. */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define CALL(name) {#name, __NR_##name},
static const struct {
    const char* name;
    int nr;
} calls[] = {
    CALL(openat) CALL(fchown) CALL(fchmod) CALL(fsetxattr) CALL(fgetxattr) CALL(flistxattr)
    CALL(fremovexattr) CALL(fsync) CALL(linkat) CALL(renameat) CALL(renameat2) CALL(fallocate)
    CALL(pwrite64) CALL(ftruncate) CALL(fcntl) CALL(statx) CALL(fstatfs) CALL(unlinkat)
#ifdef __NR_rename
    CALL(rename)
#endif
};

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LOW_WORD 0
#else
#define LOW_WORD 4
#endif

int main(int argc, char** argv) {
    struct sock_filter code[512];
    int n = 0, i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        char name[32], rest[128];
        unsigned long arg = 0, value = 0;
        int err, nr = -1;
        char kind = 0;
        if (sscanf(argv[i], "%31[a-z0-9_]%127s", name, rest) < 1) return 97;
        for (size_t k = 0; k < sizeof calls / sizeof calls[0]; k++)
            if (strcmp(calls[k].name, name) == 0) nr = calls[k].nr;
        const char* p = argv[i] + strlen(name);
        if (nr < 0 || n > 500) return 97;
        if (*p == '/') {
            char* end;
            arg = strtoul(p + 1, &end, 0);
            kind = *end;
            if ((kind != '&' && kind != '=') || arg > 5) return 97;
            value = strtoul(end + 1, &end, 0);
            p = end;
        }
        if (*p != ':') return 97;
        err = (int)strtol(p + 1, NULL, 0);
        code[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
        code[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nr, 0, kind ? 3 : 1);
        if (kind) {
            code[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                                     offsetof(struct seccomp_data, args) + 8 * arg + LOW_WORD);
            code[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | (kind == '&' ? BPF_JSET : BPF_JEQ) | BPF_K,
                                                     (unsigned)value, 0, 1);
        }
        code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA));
    }
    code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    if (i + 1 >= argc) return 97;
    struct sock_fprog prog = {(unsigned short)n, code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog)) return 99;
    execv(argv[i + 1], argv + i + 1);
    return 98;
}
