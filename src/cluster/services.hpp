#pragma once
// The services each kind of cluster server runs: a process name as `ps` shows it, the TCP ports it
// listens on, and how many listening sockets it has at least. The Hub's verification after its
// installation and the validation after an IP change both read these tables.
#include <span>

namespace vorn::cluster {

struct Service {
  const char* name;     // "Nginx"
  const char* process;  // "nginx", matched in `ps -ef` and `netstat -p`
  const char* ports;    // "80|443", an extended regular expression for grep -E
  int least;            // listening sockets at least
};

std::span<const Service> cmServices();
std::span<const Service> sbcServices();
std::span<const Service> proxyServices();
std::span<const Service> hubServices();

}  // namespace vorn::cluster
