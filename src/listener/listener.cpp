// The production deployment's super-server: one long-lived process per
// instance that accepts each connection and starts one wickerferry process
// with it on standard input and output.
//
//   listener [-v] [-t THREADS] ADDRESS PORT CONCURRENCY PROGRAM [ARGUMENT...]
//
// A fork would copy this process's page tables, fault in its pages again
// as either side writes, and the exec that follows would tear the copy
// down, on every request. A vfork starts the request process inside this
// one's address space instead, and it execs at once, so a request pays for
// none of that.
// The thread that spawns waits until the new process has exec'd, so
// THREADS threads (1 to 16, 1 unless given) accept: while one waits, the
// others take connections. One is best where instances cover the cores:
// more then cost up to a tenth of the rate.
//
// At most CONCURRENCY request processes run at once; further connections
// wait in the listen queue (1024), as a burst would. A request process
// outlives this one: a crash cuts no request, and the one started in its
// place serves beside them. With -v each request gets two lines on
// standard error: "pid P from CLIENT:PORT to ADDRESS:PORT" when it starts
// and "end P status S" (or "end P signal N") when it ends.
//
// Exit status: 100 for a wrong command line, 111 when it cannot listen. A
// PROGRAM that cannot be run is not the end: each connection is closed
// unserved, said on standard error at most once a second, until it can.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ; // NOLINT(readability-identifier-naming): the C library's

namespace {

constexpr int kBacklog = 1024;
constexpr long kMaxThreads = 16;
constexpr long kMaxConcurrency = 65536;
// Out of descriptors, a connection waits in the queue while others end.
constexpr long kFullPauseNanoseconds = 100L * 1000 * 1000;

int listen_fd = -1;
const char* program = nullptr;
char** program_argv = nullptr; // PROGRAM and its arguments
bool verbose = false;
long concurrency = 0;

// `slots` counts the connections taken and not yet ended, held before an
// accept so that the limit is never passed.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t room = PTHREAD_COND_INITIALIZER;
long slots = 0;
sigset_t no_signals; // the mask a request process starts with
unsigned long long failed = 0;
std::time_t reported = 0;

[[noreturn]] void fail(int status, const char* what) {
    (void)std::fprintf(stderr, "listener: %s\n", what);
    std::exit(status);
}

long number(const char* text, long least, long most) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    bool whole = errno == 0 && end != text && *end == '\0' && text[0] != '-' && text[0] != '+';
    return whole && value >= least && value <= most ? value : -1;
}

// Descriptors 0 to 2 open, so that no accepted connection takes one of
// their numbers: duplicated onto itself, it would keep its close-on-exec.
void hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            fail(111, "cannot open /dev/null");
        }
    }
}

void listen_on(const char* address, long port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) {
        fail(100, "ADDRESS is not an IPv4 address in dotted-quad form");
    }
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (listen_fd < 0 || setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listen_fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        listen(listen_fd, kBacklog) != 0) {
        char why[160];
        (void)std::snprintf(why, sizeof why, "cannot listen on %s:%ld: %s", address, port,
                            std::strerror(errno));
        fail(111, why);
    }
}

// Says how many connections were closed unserved, at most once a second,
// so that a flood of them while spawning fails cannot flood the journal.
// Called with `lock` held.
void report_failed(int error) {
    ++failed;
    std::time_t now = std::time(nullptr);
    if (now == reported) {
        return;
    }
    (void)std::fprintf(stderr, "listener: closed %llu connection(s) unserved: cannot run %s: %s\n",
                       failed, program, std::strerror(error));
    failed = 0;
    reported = now;
}

void print_start(pid_t pid, int connection, const sockaddr_in& client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    (void)getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length);
    char from[INET_ADDRSTRLEN] = "?";
    char to[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &client.sin_addr, from, sizeof from);
    (void)inet_ntop(AF_INET, &local.sin_addr, to, sizeof to);
    (void)std::fprintf(stderr, "listener: pid %d from %s:%u to %s:%u\n", static_cast<int>(pid),
                       from, ntohs(client.sin_port), to, ntohs(local.sin_port));
}

// Starts PROGRAM with `connection` as its standard input and output:
// returns the new process's ID, with `error` set when it could not exec
// (it has then exited, with status 127), or -1 when no process could be
// made. musl's posix_spawn would do the same, but one at a time for the
// whole process: it holds a lock until the new process has exec'd, which
// makes the threads take turns. After vfork the new process
// runs on this thread's stack until its exec, while this thread waits, so
// it only makes system calls: dup2 changes its own descriptor table (a
// vfork shares the memory, not the descriptors), and it leaves its error
// where this thread reads it.
pid_t spawn(int connection, int& error) {
    volatile int failure = 0;
    // NOLINTBEGIN(clang-analyzer-security.insecureAPI.vfork,clang-analyzer-unix.Vfork): as above
    pid_t pid = vfork();
    if (pid == 0) {
        if (sigprocmask(SIG_SETMASK, &no_signals, nullptr) != 0 ||
            dup2(connection, STDIN_FILENO) < 0 || dup2(connection, STDOUT_FILENO) < 0 ||
            execve(program, program_argv, environ) != 0) {
            failure = errno;
        }
        _exit(127);
    }
    // NOLINTEND(clang-analyzer-security.insecureAPI.vfork,clang-analyzer-unix.Vfork)
    error = pid < 0 ? errno : failure;
    return pid;
}

// One accepting thread: takes a slot, then a connection, and starts its
// request process.
void* accept_loop(void* /*unused*/) {
    for (;;) {
        (void)pthread_mutex_lock(&lock);
        while (slots >= concurrency) {
            (void)pthread_cond_wait(&room, &lock);
        }
        ++slots;
        (void)pthread_mutex_unlock(&lock);

        int connection = -1;
        sockaddr_in client{};
        while (connection < 0) {
            socklen_t length = sizeof client;
            connection =
                accept4(listen_fd, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC);
            if (connection >= 0) {
                break;
            }
            if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK || errno == EFAULT) {
                fail(111, "the listening socket failed");
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                timespec pause{.tv_sec = 0, .tv_nsec = kFullPauseNanoseconds};
                (void)nanosleep(&pause, nullptr);
            }
            // Anything else is the one connection's (it was reset in the
            // queue, say): take the next.
        }

        int error = 0;
        pid_t pid = spawn(connection, error);
        if (pid > 0 && verbose) {
            print_start(pid, connection, client);
        }
        (void)close(connection);
        if (pid > 0 && error == 0) {
            continue; // the reaper frees its slot
        }
        (void)pthread_mutex_lock(&lock);
        if (pid < 0) { // no process: the slot is free at once
            --slots;
            (void)pthread_cond_signal(&room);
        }
        report_failed(error); // one that could not exec has exited, and is reaped
        (void)pthread_mutex_unlock(&lock);
    }
}

// Waits for each request process to end and frees its slot. It sleeps in
// sigwaitinfo, so that only an end wakes it: a start wakes no other thread.
[[noreturn]] void reap(const sigset_t& child_ended) {
    for (;;) {
        siginfo_t ended{};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG) != 0 || ended.si_pid == 0) {
            // None has ended since the last wait. One SIGCHLD may stand for
            // several ends, and each wait takes one.
            (void)sigwaitinfo(&child_ended, nullptr);
            continue;
        }
        if (verbose) {
            (void)std::fprintf(stderr, "listener: end %d %s %d\n", static_cast<int>(ended.si_pid),
                               ended.si_code == CLD_EXITED ? "status" : "signal", ended.si_status);
        }
        (void)pthread_mutex_lock(&lock);
        --slots;
        (void)pthread_cond_signal(&room);
        (void)pthread_mutex_unlock(&lock);
    }
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    long threads = 1;
    for (; first + 1 < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "-v") == 0) {
            verbose = true;
        } else if (std::strcmp(argv[first], "-t") == 0) {
            threads = number(argv[++first], 1, kMaxThreads);
        } else {
            break;
        }
    }
    if (argc - first < 4 || threads < 0) {
        fail(100, "usage: listener [-v] [-t THREADS] ADDRESS PORT CONCURRENCY PROGRAM "
                  "[ARGUMENT...] (THREADS from 1 to 16)");
    }
    long port = number(argv[first + 1], 1, 65535);
    concurrency = number(argv[first + 2], 1, kMaxConcurrency);
    program = argv[first + 3];
    program_argv = argv + first + 3;
    if (port < 0 || concurrency < 0) {
        fail(100, "PORT is a number from 1 to 65535, CONCURRENCY one from 1 to 65536");
    }
    hold_standard_descriptors();
    listen_on(argv[first], port);

    // SIGCHLD waits, blocked in every thread, until the reaper takes it. A
    // request process starts with no signal blocked, whatever this process
    // was started with. No handler is set, so none can run in a new process
    // before its exec.
    (void)std::signal(SIGCHLD, SIG_DFL);
    sigset_t child_ended;
    (void)sigemptyset(&child_ended);
    (void)sigaddset(&child_ended, SIGCHLD);
    (void)sigemptyset(&no_signals);
    (void)pthread_sigmask(SIG_SETMASK, &child_ended, nullptr);
    for (long index = 0; index < threads; ++index) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, accept_loop, nullptr) != 0) {
            fail(111, "cannot start the accepting threads");
        }
    }
    reap(child_ended);
}
