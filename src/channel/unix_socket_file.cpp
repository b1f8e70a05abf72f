// The socket files of Unix listeners (see address.h): a stale one removed before the bind,
// the listener's own given its mode and removed when it stops listening.
#include <cerrno>
#include <new>
#include <string>

#include "channel/address.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace norv::detail {

#if defined(_WIN32)
bool RemoveStaleSocketFile(const char* path) {
    (void)path;
    return true;
}

bool TakeSocketFile(const char* path, int mode, UnixSocketFile* file) {
    (void)path;
    (void)mode;
    (void)file;
    errno = ENOTSUP;
    return false;
}

void RemoveSocketFile(UnixSocketFile* file) {
    file->path.clear();
}
#else
bool RemoveStaleSocketFile(const char* path) {
    struct stat info {};
    if (lstat(path, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return true;
    }
    net::SocketAddress address{};
    if (ParseUnixAddress(path, &address) != HostKind::kAddress) {
        return true;
    }
    // Non-blocking: a listener whose backlog is full answers EAGAIN instead of holding us.
    int probe = net::OpenStreamSocket(AF_UNIX, /*nonBlocking=*/true);
    if (probe < 0) {
        return true;  // The bind will tell.
    }
    const int result = net::ConnectAddress(probe, address);
    const int code = errno;
    net::CloseSocket(probe);
    if (result == 0 || code == EAGAIN || code == EINPROGRESS) {
        errno = EADDRINUSE;
        return false;
    }
    if (code == ECONNREFUSED) {
        unlink(path);  // Nobody listens: a file left by a listener that has gone.
    }
    return true;
}

bool TakeSocketFile(const char* path, int mode, UnixSocketFile* file) {
    // Before listen(): nobody can connect through the file while it has the umask's mode.
    struct stat info {};
    if (chmod(path, static_cast<mode_t>(mode & 07777)) != 0 || lstat(path, &info) != 0) {
        const int code = errno;
        unlink(path);
        errno = code;
        return false;
    }
    try {
        file->path = path;
    } catch (const std::bad_alloc&) {
        unlink(path);
        errno = ENOMEM;
        return false;
    }
    file->device = static_cast<uint64_t>(info.st_dev);
    file->inode = static_cast<uint64_t>(info.st_ino);
    return true;
}

void RemoveSocketFile(UnixSocketFile* file) {
    if (file->path.empty()) {
        return;
    }
    struct stat info {};
    if (lstat(file->path.c_str(), &info) == 0 &&
        static_cast<uint64_t>(info.st_dev) == file->device &&
        static_cast<uint64_t>(info.st_ino) == file->inode) {
        unlink(file->path.c_str());
    }
    file->path.clear();
}
#endif

}  // namespace norv::detail
