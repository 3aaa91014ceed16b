// Host-name lookups for the HTTP client, through c-ares rather than glibc's
// getaddrinfo: zv is one static executable, and a static glibc's resolver
// loads the NSS modules of the glibc it was built with at run time, which
// another machine may not have. c-ares reads /etc/hosts and /etc/resolv.conf
// itself and asks the name servers over its own sockets, so a lookup needs
// nothing from the machine but those two files.
//
// Host names are looked up through c-ares (Debian's static libcares.a), not
// glibc's getaddrinfo: a static glibc's resolver loads, at run time, the NSS
// modules of the glibc it was linked with, which another machine may not have
// or may have in another version. c-ares reads /etc/hosts and /etc/resolv.conf
// itself and asks the name servers over its own sockets (httpx/resolve.h); its
// wait runs in the same short poll slices as the connection's, so the
// request's deadline and the caller's cancellation bound the lookup too.
// Literal addresses skip it, and localhost is always the loopback addresses
// (plain http is allowed to it). CARES_HOSTS names another hosts file, as for
// any c-ares program (the tests use it). The CTest httpx.NoLibcResolver fails
// when an object of the HTTP client refers to one of glibc's lookup functions.
// The executable still holds glibc's getaddrinfo, which OpenSSL's BIO_lookup
// refers to and zv never calls, and c-ares refers to getservbyname, reached
// only for a service name; zv always passes the port as a number.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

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
