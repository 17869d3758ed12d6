// Plain POSIX Unix-domain stream sockets for the manager and the framework. Kept apart from
// windows.h, whose Winsock layer takes over socket(), send() and recv().
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace xfswire {

// Non-blocking, close-on-exec. Connect: the descriptor, or -1 with errno. Listen: likewise, after
// removing a socket file left at that path.
int UnixConnect(const std::string& path);
int UnixListen(const std::string& path);
int UnixAccept(int listenFd);
// send()/recv() without SIGPIPE and without waiting; their results and errno.
ssize_t SendSome(int fd, const void* p, size_t n);
ssize_t RecvSome(int fd, void* p, size_t n);

}  // namespace xfswire
