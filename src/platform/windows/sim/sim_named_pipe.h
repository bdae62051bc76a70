// The named pipes of a simulated machine, in memory and thread-safe: message
// boundaries, buffer limits, deadlines, exclusive first instance and busy
// instances behave as the real pipes do. Each client end carries the
// identity of the process that dialed it (process, session, elevation),
// which the test chooses; the server end reports it.
//
// One instance of a listener is free for a client at a time, like a server
// that keeps one instance waiting: a second client finds every instance busy
// until the first is accepted. As on Windows, a closed listener's name lives
// on (every instance busy) while a connection it accepted is open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/named_pipe.h"

namespace tvn::windows {

// The process on the client end of a pipe.
struct SimClientIdentity {
  std::uint32_t processId = 0;
  std::uint32_t sessionId = 1;
  bool elevated = false;
  // The pipe's security descriptor grants this process nothing: opening
  // the pipe fails with 5.
  bool accessDenied = false;
  bool operator==(const SimClientIdentity&) const = default;
};

namespace sim_pipe_internal {
struct Channel;
struct Registry;
}  // namespace sim_pipe_internal

// Either end of a simulated pipe connection.
class SimNamedPipeConnection : public NamedPipeConnection {
 public:
  enum class Side { kServer, kClient };
  SimNamedPipeConnection(std::shared_ptr<sim_pipe_internal::Channel> channel, Side side);
  SimNamedPipeConnection(const SimNamedPipeConnection&) = delete;
  SimNamedPipeConnection& operator=(const SimNamedPipeConnection&) = delete;
  ~SimNamedPipeConnection() override;

  Result<std::string> Read(std::size_t limit, PipeDeadline deadline) override;
  Result<void> Write(std::string_view message, PipeDeadline deadline) override;
  Result<std::uint32_t> ClientProcessId() override;
  void Close() override;

  // The process that dialed this connection.
  SimClientIdentity ClientIdentity() const;

 private:
  std::shared_ptr<sim_pipe_internal::Channel> channel_;
  Side side_;
};

class SimNamedPipes : public NamedPipes {
 public:
  // `defaultClient` is the process that Dial connects as.
  explicit SimNamedPipes(SimClientIdentity defaultClient = {});
  SimNamedPipes(const SimNamedPipes&) = delete;
  SimNamedPipes& operator=(const SimNamedPipes&) = delete;
  ~SimNamedPipes() override;

  Result<std::unique_ptr<NamedPipeListener>> Listen(std::string_view name, std::string_view sddl,
                                                    const NamedPipeOptions& options) override;
  Result<std::unique_ptr<NamedPipeConnection>> Dial(const Context& ctx,
                                                    std::string_view name) override;

  // Dial as the process `client`.
  Result<std::unique_ptr<NamedPipeConnection>> DialAs(const Context& ctx, std::string_view name,
                                                      const SimClientIdentity& client);
  // The process Dial connects as from now on.
  void SetDefaultClient(const SimClientIdentity& client);

  // The identity of a process that has dialed a pipe of this machine, by its
  // process ID: how the machine answers questions about a client process.
  std::optional<SimClientIdentity> FindClientProcess(std::uint32_t processId) const;
  // The security descriptor `name` is served with, while it is served.
  std::optional<std::string> ServedSddl(std::string_view name) const;

 private:
  std::shared_ptr<sim_pipe_internal::Registry> registry_;
};

}  // namespace tvn::windows
