/* Measures what starting a program costs: each of N loops starts it with
 * posix_spawn, waits for it to exit, and starts it again, until the time is
 * up; then the program prints how many processes ran to their end per second,
 * in all and per loop. A loop is one process of its own, so N loops keep up
 * to N cores busy.
 *
 *   spawn_rate [-j LOOPS] [-t SECONDS] [-i FILE] [-o FILE] PROGRAM [ARG...]
 *
 * Each child gets FILE (default /dev/null) opened afresh on standard input,
 * so a file that holds one request serves every child the same request from
 * its start, and -o FILE (default /dev/null) on standard output; standard
 * error is kept. A child that exits with a status other than 0, or by a
 * signal, is counted as a failure; the exit status is 1 if any failed.
 * Beside the rates it prints the children's CPU time (user and system) and
 * page faults per spawn, as the kernel accounts them to their parent: the
 * program's own cost, without the spawner's.
 *
 * Not part of the program; built with the system C compiler. One request
 * to a local origin, on one core and on all of them:
 *   cc -O2 -o spawn_rate bench/spawn_rate.c
 *   printf 'GET http://127.0.0.1:8080/1k HTTP/1.0\r\n\r\n' >request
 *   ./spawn_rate -j 1 -t 5 -i request build/wickerferry
 *   ./spawn_rate -j "$(nproc)" -t 5 -i request build/wickerferry */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct Tally {
    long spawned;
    long failed;
    double seconds;
    double cpu_seconds; /* user and system time of the children */
    long faults;        /* their minor and major page faults */
};

static double now_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void usage(void) {
    fprintf(stderr, "usage: spawn_rate [-j LOOPS] [-t SECONDS] [-i FILE] [-o FILE] PROGRAM [ARG...]\n");
    exit(2);
}

/* One loop: spawn and wait until `seconds` have passed (and at most
 * 100 000 000 times, a bound no real run reaches). */
static void run_loop(char **argv, const char *in, const char *out, double seconds,
                     struct Tally *tally) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_APPEND, 0);
    double start = now_seconds();
    double end = start + seconds;
    double at = start;
    for (long round = 0; round < 100000000L && at < end; round++) {
        pid_t child;
        int error = posix_spawn(&child, argv[0], &actions, NULL, argv, environ);
        if (error != 0) {
            fprintf(stderr, "spawn_rate: %s: %s\n", argv[0], strerror(error));
            tally->failed++;
            break;
        }
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        tally->spawned++;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            tally->failed++;
        }
        at = now_seconds();
    }
    tally->seconds = at - start;
    posix_spawn_file_actions_destroy(&actions);
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    tally->cpu_seconds = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                         (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    tally->faults = usage.ru_minflt + usage.ru_majflt;
}

int main(int argc, char **argv) {
    long loops = 1;
    double seconds = 3;
    const char *in = "/dev/null";
    const char *out = "/dev/null";
    int option;
    while ((option = getopt(argc, argv, "+j:t:i:o:")) != -1) {
        switch (option) {
        case 'j':
            loops = strtol(optarg, NULL, 10);
            break;
        case 't':
            seconds = strtod(optarg, NULL);
            break;
        case 'i':
            in = optarg;
            break;
        case 'o':
            out = optarg;
            break;
        default:
            usage();
        }
    }
    if (optind >= argc || loops < 1 || loops > 1024 || !(seconds > 0 && seconds <= 600)) {
        usage();
    }
    /* The loops report through shared memory; each is its own process. */
    struct Tally *tallies = mmap(NULL, sizeof *tallies * (size_t)loops, PROT_READ | PROT_WRITE,
                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (tallies == MAP_FAILED) {
        perror("spawn_rate: mmap");
        return 1;
    }
    memset(tallies, 0, sizeof *tallies * (size_t)loops);
    pid_t *pids = calloc((size_t)loops, sizeof *pids);
    if (pids == NULL) {
        return 1;
    }
    for (long i = 0; i < loops; i++) {
        pids[i] = fork();
        if (pids[i] < 0) {
            perror("spawn_rate: fork");
            return 1;
        }
        if (pids[i] == 0) {
            run_loop(argv + optind, in, out, seconds, &tallies[i]);
            _exit(0);
        }
    }
    long spawned = 0;
    long failed = 0;
    long faults = 0;
    double cpu_seconds = 0;
    double rate = 0;
    for (long i = 0; i < loops; i++) {
        while (waitpid(pids[i], NULL, 0) < 0 && errno == EINTR) {
        }
        spawned += tallies[i].spawned;
        failed += tallies[i].failed;
        faults += tallies[i].faults;
        cpu_seconds += tallies[i].cpu_seconds;
        if (tallies[i].seconds > 0) {
            rate += (double)tallies[i].spawned / tallies[i].seconds;
        }
    }
    double per_spawn = spawned > 0 ? 1.0 / (double)spawned : 0.0;
    printf("%s: %ld loops, %ld spawns, %.0f spawns/s, %.0f per loop (%.0f us each), "
           "%.0f us CPU and %.1f page faults per spawn, %ld failed\n",
           argv[optind], loops, spawned, rate, rate / (double)loops,
           rate > 0 ? 1e6 * (double)loops / rate : 0.0, 1e6 * cpu_seconds * per_spawn,
           (double)faults * per_spawn, failed);
    return failed == 0 ? 0 : 1;
}
