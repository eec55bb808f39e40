#pragma once
// The system's socket declarations (getaddrinfo, sockaddr_in, inet_ntop, ...), which have the same
// names on both sides; what differs is in platform.hpp.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>

namespace vorn::platform {

// getaddrinfo's error `rc`: whether it is the system's own (EAI_SYSTEM: errno then tells), and its
// text.
bool lookupFailedInSystem(int rc);
std::string lookupErrorText(int rc);

}  // namespace vorn::platform
