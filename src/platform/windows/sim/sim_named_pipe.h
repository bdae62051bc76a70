// The named pipes of a simulated machine, in memory and thread-safe: message
// boundaries, buffer limits, deadlines, exclusive first instance and busy
// instances behave as the real pipes do. Each client end carries the token
// of the process that dialed it (session, elevation, account), fixed when it
// connects, which the test chooses; the server end reports it. Each listener
// carries the process that created it, whose account the client end reports.
//
// Opening a pipe and creating another instance of a name already served are
// checked against the pipe's security descriptor (sim_pipe_access.h): a
// client needs kPipeClientAccess, a new instance kFileCreatePipeInstance.
// Several listeners may then serve one name, as instances of one pipe; a
// client reaches the newest that has a free instance, since which free
// instance a client gets is not the first server's to choose.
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

// A standard user's account on a simulated machine.
inline constexpr std::string_view kSimUserAccount = "S-1-5-21-1000";

// A process on either end of a pipe, and its token.
struct SimClientIdentity {
  std::uint32_t processId = 0;
  std::uint32_t sessionId = 1;
  bool elevated = false;
  // The pipe's security descriptor grants this process nothing: opening
  // the pipe fails with 5.
  bool accessDenied = false;
  // The token user (a string SID).
  std::string account = std::string(kSimUserAccount);
  // INTERACTIVE is in the token: a process of a console or Remote Desktop
  // logon, not a service.
  bool interactive = true;
  // The server cannot impersonate this client (ClientToken fails with 5),
  // or can but not read the token's session or elevation.
  bool tokenUnreadable = false;
  bool sessionUnreadable = false;
  bool elevationUnreadable = false;
  // The restore privilege is held and enabled: the process may name any
  // account, SYSTEM too, as the owner of a pipe it creates.
  bool restorePrivilege = false;
  bool operator==(const SimClientIdentity&) const = default;
};

// The controller service's process: LocalSystem in session 0.
SimClientIdentity SimLocalSystemProcess();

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
  Result<PipeClientToken> ClientToken() override;
  Result<std::string> ServerAccount() override;
  Result<std::string> Owner() override;
  void Close() override;

  // The process that dialed this connection.
  SimClientIdentity ClientIdentity() const;

 private:
  std::shared_ptr<sim_pipe_internal::Channel> channel_;
  Side side_;
};

class SimNamedPipes : public NamedPipes {
 public:
  // `defaultClient` is the process that Dial connects as; Listen creates
  // instances as LocalSystem until SetServerProcess says otherwise.
  explicit SimNamedPipes(SimClientIdentity defaultClient = {});
  SimNamedPipes(const SimNamedPipes&) = delete;
  SimNamedPipes& operator=(const SimNamedPipes&) = delete;
  ~SimNamedPipes() override;

  Result<std::unique_ptr<NamedPipeListener>> Listen(std::string_view name, std::string_view sddl,
                                                    const NamedPipeOptions& options) override;
  Result<std::unique_ptr<NamedPipeConnection>> Dial(const Context& ctx,
                                                    std::string_view name) override;

  // Listen as the process `server`.
  Result<std::unique_ptr<NamedPipeListener>> ListenAs(std::string_view name, std::string_view sddl,
                                                      const NamedPipeOptions& options,
                                                      const SimClientIdentity& server);
  // The process Listen creates instances as from now on.
  void SetServerProcess(const SimClientIdentity& server);

  // Dial as the process `client`.
  Result<std::unique_ptr<NamedPipeConnection>> DialAs(const Context& ctx, std::string_view name,
                                                      const SimClientIdentity& client);
  // The process Dial connects as from now on.
  void SetDefaultClient(const SimClientIdentity& client);

  // The identity of a process that has dialed a pipe of this machine, by its
  // process ID: how the machine answers questions about a client process.
  std::optional<SimClientIdentity> FindClientProcess(std::uint32_t processId) const;
  // The security descriptor `name` is served with, while its first listener
  // serves it.
  std::optional<std::string> ServedSddl(std::string_view name) const;

 private:
  std::shared_ptr<sim_pipe_internal::Registry> registry_;
};

}  // namespace tvn::windows
