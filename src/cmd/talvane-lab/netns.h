// Network namespaces the lab creates for its machines and its simulated
// internet, removed again when their owner goes, so that nothing the lab
// built outlives it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tvn::lab {

class NetworkNamespace {
 public:
  // Creates the namespace `name` (which must not exist) with its loopback
  // up.
  static Result<NetworkNamespace> Create(std::string name);

  NetworkNamespace() = default;
  NetworkNamespace(NetworkNamespace&& other) noexcept : name_(std::exchange(other.name_, "")) {}
  NetworkNamespace& operator=(NetworkNamespace&& other) noexcept;
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace() { Remove(); }

  const std::string& Name() const { return name_; }
  // Runs `argv` inside the namespace (through `ip netns exec`).
  Result<std::string> Run(const std::vector<std::string>& argv) const;
  // Runs `ip -n <name>` with `args`.
  Result<std::string> IP(const std::vector<std::string>& args) const;
  // Sets kernel parameters of the namespace ("net.ipv4.ip_forward=1").
  Result<void> Sysctl(const std::vector<std::string>& settings) const;
  void Remove();

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Joins two namespaces with a veth pair: `aName` in `a`, `bName` in `b`,
// both up.
Result<void> ConnectNamespaces(const NetworkNamespace& a, const std::string& aName,
                               const NetworkNamespace& b, const std::string& bName);

}  // namespace tvn::lab
