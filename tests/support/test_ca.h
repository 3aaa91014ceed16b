// A certificate authority made at test time, and one server certificate it
// signed: no private key lives in the source tree.
#pragma once

#include <string>
#include <vector>

namespace zv::testing {

struct TestCA {
  std::string ca_pem;    // the authority's certificate, to trust
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

// A fresh authority and a server certificate for the DNS names and IP
// addresses given, valid from an hour ago for a day.
TestCA MakeTestCA(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {"127.0.0.1"});

}  // namespace zv::testing
