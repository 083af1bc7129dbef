// The hand-over between Kestrand and kestrand-browser-keeper: a copy of the
// browser's DevTools pipe and the browser's process id, passed over a local
// socket of the same user.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace kskeeper {

// Sends `pipeFd` (as SCM_RIGHTS) and `browserPid` over `socketFd`.
bool SendPipe(int socketFd, int pipeFd, long browserPid);
// Receives them; the new descriptor is close-on-exec. False on anything else.
bool ReceivePipe(int socketFd, int* pipeFd, pid_t* browserPid);

// Connects to the keeper listening at `path`; -1 when none answers.
// A stream socket and the address of `path`; -1 when the path does not fit.
int UnixSocketFor(const std::string& path, sockaddr_un* addr);
int ConnectToKeeper(const std::string& path);

}  // namespace kskeeper
