// The probe's network attempts: one dial per target with a 1-second limit,
// used from inside the sandbox and, with the same rules, from the host to
// learn which targets it can reach itself.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>

#include "install/sandbox/appcontainer.h"

namespace zv::sandbox::appc {

namespace asio = boost::asio;

namespace {

// "host:port" with an IPv6 host in brackets.
bool ParseAddress(const std::string& address, asio::ip::address& host, unsigned short& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size()) return false;
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  host = asio::ip::make_address(h, ec);
  if (ec) return false;
  const std::string p = address.substr(colon + 1);
  unsigned long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return false;
  }
  port = static_cast<unsigned short>(v);
  return true;
}

}  // namespace

bool DialTarget(const std::string& network, const std::string& address,
                std::chrono::milliseconds limit) {
  asio::ip::address host;
  unsigned short port = 0;
  if (!ParseAddress(address, host, port)) return false;
  asio::io_context io;
  bool reached = false;
  if (network == "tcp") {
    asio::ip::tcp::socket sock(io);
    sock.async_connect({host, port}, [&](const boost::system::error_code& ec) { reached = !ec; });
    io.run_for(limit);
    return reached;
  }
  if (network != "udp") return false;
  asio::ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({host, port}, ec);
  if (ec) return false;
  static constexpr char kDatagram[] = "probe\n";
  if (sock.send(asio::buffer(kDatagram, 6), 0, ec) != 6 || ec) return false;
  std::array<char, 16> buf{};
  sock.async_receive(asio::buffer(buf), [&](const boost::system::error_code& e, size_t) {
    reached = !e;
  });
  io.run_for(limit);
  return reached;
}

}  // namespace zv::sandbox::appc
