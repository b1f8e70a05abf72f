// norv_fd_probe FD...: run by the close-on-exec test as a child program. Prints "FD open" or
// "FD closed" for every descriptor number it is given, as this process sees it after exec,
// then "ready", and stays alive until its standard input ends (the parent closes the pipe) or
// 10 s pass, so that the parent can check what the child holds while it runs.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: norv_fd_probe FD...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        int fd = std::atoi(argv[i]);
        std::printf("%d %s\n", fd, fcntl(fd, F_GETFD) != -1 ? "open" : "closed");
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // Bounded: a parent that dies without closing the pipe leaves no probe behind for long.
    constexpr int kMaxWaitMs = 10000;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
        ready = poll(&in, 1, kMaxWaitMs);
    } while (ready < 0 && errno == EINTR);
    return 0;
}
