// Host-name lookups for the HTTP client, through c-ares rather than glibc's
// getaddrinfo: zv is one static executable, and a static glibc's resolver
// loads the NSS modules of the glibc it was built with at run time, which
// another machine may not have. c-ares reads /etc/hosts and /etc/resolv.conf
// itself and asks the name servers over its own sockets, so a lookup needs
// nothing from the machine but those two files.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::httpx {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Marks a lookup that found no usable address (the name does not exist,
// the name servers failed, or the deadline passed while asking them).
const Error& ErrLookup();

// The addresses of host with port filled in, in the order to try them.
// A literal IPv4 or IPv6 address is returned as is, without a lookup; so is
// "localhost" (the loopback addresses, whatever the hosts file says). Other
// names go to the hosts file and then the name servers of /etc/resolv.conf;
// the environment variable CARES_HOSTS names another hosts file, as for any
// c-ares program. The wait is bounded by deadline and ends early with the
// context's own error when it is cancelled. servers, when not empty, are
// the name servers to ask instead of resolv.conf's ("127.0.0.1:5353,...").
Result<std::vector<Address>> Resolve(const ctx::Context& ctx, const std::string& host, int port,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::string& servers = "");

}  // namespace zv::httpx
