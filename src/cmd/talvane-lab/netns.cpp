#include "cmd/talvane-lab/netns.h"

#include "cmd/talvane-lab/command.h"

namespace tvn::lab {

Result<NetworkNamespace> NetworkNamespace::Create(std::string name) {
  if (Result<std::string> added = RunCommand({"ip", "netns", "add", name}); !added)
    return added.error();
  NetworkNamespace created(std::move(name));
  if (Result<std::string> up = created.IP({"link", "set", "dev", "lo", "up"}); !up)
    return up.error();
  return created;
}

NetworkNamespace& NetworkNamespace::operator=(NetworkNamespace&& other) noexcept {
  if (this != &other) {
    Remove();
    name_ = std::exchange(other.name_, "");
  }
  return *this;
}

Result<std::string> NetworkNamespace::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full);
}

Result<std::string> NetworkNamespace::IP(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"ip", "-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  return RunCommand(full);
}

Result<void> NetworkNamespace::Sysctl(const std::vector<std::string>& settings) const {
  std::vector<std::string> argv = {"sysctl", "-q", "-w"};
  argv.insert(argv.end(), settings.begin(), settings.end());
  if (Result<std::string> set = Run(argv); !set) return set.error();
  return {};
}

void NetworkNamespace::Remove() {
  if (name_.empty()) return;
  // Whatever still runs inside (a tunnel whose machine was killed) would
  // keep the namespace alive after its name is gone.
  if (Result<std::string> pids = RunCommand({"ip", "netns", "pids", name_}); pids) {
    std::size_t start = 0;
    while (start < pids->size()) {
      const std::size_t end = pids->find('\n', start);
      const std::string pid = pids->substr(start, end - start);
      if (!pid.empty()) RunCommand({"kill", "-KILL", pid}).IgnoreError();  // gone already: fine
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // Deleting the namespace takes its links with it. Nothing to do when it
  // fails: the name is reported by `ip netns list` for whoever cleans up.
  RunCommand({"ip", "netns", "del", name_}).IgnoreError();
  name_.clear();
}

Result<void> ConnectNamespaces(const NetworkNamespace& a, const std::string& aName,
                               const NetworkNamespace& b, const std::string& bName) {
  if (Result<std::string> made =
          a.IP({"link", "add", aName, "type", "veth", "peer", "name", bName, "netns", b.Name()});
      !made)
    return made.error();
  if (Result<std::string> up = a.IP({"link", "set", "dev", aName, "up"}); !up) return up.error();
  if (Result<std::string> up = b.IP({"link", "set", "dev", bName, "up"}); !up) return up.error();
  return {};
}

}  // namespace tvn::lab
