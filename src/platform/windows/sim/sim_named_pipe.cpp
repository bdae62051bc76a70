#include "platform/windows/sim/sim_named_pipe.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/windows/sim/sim_pipe_access.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace sim_pipe_internal {

// The messages travelling one way, and the room the receiving buffer has.
struct Direction {
  std::deque<std::string> messages;
  std::size_t bytes = 0;
  std::size_t capacity = kPipeBufferSize;
};

struct ListenerState;

struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  Direction toServer;
  Direction toClient;
  bool serverClosed = false;
  bool clientClosed = false;
  SimClientIdentity client;
  // The listener whose instance the server end is.
  std::shared_ptr<ListenerState> listener;
};

struct ListenerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::string sddl;
  NamedPipeOptions options;
  // The process that created the instances.
  SimClientIdentity server;
  // The owner of the pipe's security descriptor (a string SID).
  std::string owner;
  bool closed = false;
  // Server ends not yet closed, accepted or not: a closed listener's name
  // lives on while it has any, with no free instance.
  std::size_t openServerEnds = 0;
  // Dialed and not yet accepted: they hold the free instance.
  std::deque<std::shared_ptr<Channel>> pending;
};

struct Registry {
  mutable std::mutex mutex;
  SimClientIdentity defaultClient;
  SimClientIdentity serverProcess = SimLocalSystemProcess();
  // By the name in lower case (pipe names ignore case), the listeners that
  // create its instances, oldest first. The oldest one's descriptor is the
  // pipe's.
  std::map<std::string, std::vector<std::shared_ptr<ListenerState>>> served;
  std::map<std::uint32_t, SimClientIdentity> clients;
};

}  // namespace sim_pipe_internal

namespace {

using sim_pipe_internal::Channel;
using sim_pipe_internal::Direction;
using sim_pipe_internal::ListenerState;
using sim_pipe_internal::Registry;

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
// How many clients a listener holds before they are accepted.
constexpr std::size_t kFreeInstances = 1;

// Closes the server end of `channel` once; the listener counts it gone.
void CloseServerEnd(Channel& channel) {
  {
    const std::lock_guard lock(channel.mutex);
    if (channel.serverClosed) return;
    channel.serverClosed = true;
    channel.changed.notify_all();
  }
  const std::lock_guard lock(channel.listener->mutex);
  --channel.listener->openServerEnds;
}

// Whether the name of `state` is still served by anything (locked).
bool Served(const ListenerState& state) {
  return !state.closed || state.openServerEnds > 0;
}

// The listeners of `key` that still serve it, the others dropped (registry
// locked).
std::vector<std::shared_ptr<ListenerState>>& LiveListeners(Registry& registry,
                                                           const std::string& key) {
  std::vector<std::shared_ptr<ListenerState>>& listeners = registry.served[key];
  std::erase_if(listeners, [](const std::shared_ptr<ListenerState>& listener) {
    const std::lock_guard lock(listener->mutex);
    return !Served(*listener);
  });
  return listeners;
}

SimPipeCaller Caller(const SimClientIdentity& process) {
  return SimPipeCaller{process.account, process.elevated, process.interactive};
}

Result<std::string> PipeKey(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (key.size() <= kPipePrefix.size() || !key.starts_with(kPipePrefix))
    return WindowsError(kErrorInvalidName);
  return key;
}

class SimListener : public NamedPipeListener {
 public:
  explicit SimListener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  SimListener(const SimListener&) = delete;
  SimListener& operator=(const SimListener&) = delete;
  ~SimListener() override { Close(); }

  Result<std::unique_ptr<NamedPipeConnection>> Accept(const Context& ctx) override {
    // Registered before the lock is taken: on an ended context the callback
    // runs at once, on this thread.
    const EndCallback wake = ctx.AfterEnd([state = state_] {
      const std::lock_guard lock(state->mutex);
      state->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock,
                         [&] { return state_->closed || !state_->pending.empty() || ctx.Done(); });
    if (state_->closed) return WindowsError(kErrorOperationAborted);
    if (auto err = ctx.Err(); !err) return err.error();
    std::shared_ptr<Channel> channel = std::move(state_->pending.front());
    state_->pending.pop_front();
    return std::unique_ptr<NamedPipeConnection>(std::make_unique<SimNamedPipeConnection>(
        std::move(channel), SimNamedPipeConnection::Side::kServer));
  }

  void Close() override {
    std::deque<std::shared_ptr<Channel>> abandoned;
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      abandoned.swap(state_->pending);
      state_->changed.notify_all();
    }
    // Clients that were never accepted see the server end go.
    for (const std::shared_ptr<Channel>& channel : abandoned)
      CloseServerEnd(*channel);
  }

 private:
  std::shared_ptr<ListenerState> state_;
};

}  // namespace

SimNamedPipeConnection::SimNamedPipeConnection(std::shared_ptr<Channel> channel, Side side)
    : channel_(std::move(channel)), side_(side) {}

SimNamedPipeConnection::~SimNamedPipeConnection() {
  Close();
}

Result<std::string> SimNamedPipeConnection::Read(std::size_t limit, PipeDeadline deadline) {
  const bool server = side_ == Side::kServer;
  std::unique_lock lock(channel_->mutex);
  const bool& self = server ? channel_->serverClosed : channel_->clientClosed;
  const bool& peer = server ? channel_->clientClosed : channel_->serverClosed;
  Direction& in = server ? channel_->toServer : channel_->toClient;
  if (self) return WindowsError(kErrorInvalidHandle);
  channel_->changed.wait_until(lock, deadline,
                               [&] { return self || peer || !in.messages.empty(); });
  if (self) return WindowsError(kErrorOperationAborted);
  if (!in.messages.empty()) {
    std::string message = std::move(in.messages.front());
    in.messages.pop_front();
    in.bytes -= message.size();
    channel_->changed.notify_all();
    if (message.size() > limit) return WindowsError(kErrorMoreData);
    return message;
  }
  if (peer) return WindowsError(kErrorBrokenPipe);
  return WindowsError(kErrorSemTimeout);
}

Result<void> SimNamedPipeConnection::Write(std::string_view message, PipeDeadline deadline) {
  const bool server = side_ == Side::kServer;
  std::unique_lock lock(channel_->mutex);
  const bool& self = server ? channel_->serverClosed : channel_->clientClosed;
  const bool& peer = server ? channel_->clientClosed : channel_->serverClosed;
  Direction& out = server ? channel_->toClient : channel_->toServer;
  if (self) return WindowsError(kErrorInvalidHandle);
  // A message larger than the whole buffer still goes once the buffer is
  // empty, as a blocking write on Windows completes once the reader drains it.
  const bool room = channel_->changed.wait_until(lock, deadline, [&] {
    return self || peer || out.messages.empty() || out.bytes + message.size() <= out.capacity;
  });
  if (self) return WindowsError(kErrorOperationAborted);
  if (peer) return WindowsError(kErrorNoData);
  if (!room) return WindowsError(kErrorSemTimeout);
  out.messages.emplace_back(message);
  out.bytes += message.size();
  channel_->changed.notify_all();
  return {};
}

Result<PipeClientToken> SimNamedPipeConnection::ClientToken() {
  const std::lock_guard lock(channel_->mutex);
  if (side_ != Side::kServer) return WindowsError(kErrorInvalidParameter);
  if (channel_->serverClosed) return WindowsError(kErrorInvalidHandle);
  const SimClientIdentity& client = channel_->client;
  if (client.tokenUnreadable)
    return Errorf("ImpersonateNamedPipeClient: %w", WindowsError(kErrorAccessDenied));
  PipeClientToken token;
  if (client.sessionUnreadable)
    token.session =
        Errorf("GetTokenInformation(TokenSessionId): %w", WindowsError(kErrorAccessDenied));
  else
    token.session = client.sessionId;
  if (client.elevationUnreadable)
    token.elevated =
        Errorf("GetTokenInformation(TokenElevation): %w", WindowsError(kErrorAccessDenied));
  else
    token.elevated = client.elevated;
  return token;
}

Result<std::string> SimNamedPipeConnection::ServerAccount() {
  const std::lock_guard lock(channel_->mutex);
  if (side_ != Side::kClient) return WindowsError(kErrorInvalidParameter);
  if (channel_->clientClosed) return WindowsError(kErrorInvalidHandle);
  // The listener's process is fixed when it is created. Its token can be
  // read by a process of the same account, an elevated one or LocalSystem;
  // any other client learns the pipe's owner instead, as the real client
  // does when the server's process or token refuses it.
  const SimClientIdentity& server = channel_->listener->server;
  const SimClientIdentity& client = channel_->client;
  if (client.account == server.account || client.elevated || client.account == kLocalSystemSid)
    return server.account;
  return channel_->listener->owner;
}

Result<std::string> SimNamedPipeConnection::Owner() {
  const std::lock_guard lock(channel_->mutex);
  if (side_ != Side::kClient) return WindowsError(kErrorInvalidParameter);
  if (channel_->clientClosed) return WindowsError(kErrorInvalidHandle);
  return channel_->listener->owner;
}

void SimNamedPipeConnection::Close() {
  if (side_ == Side::kServer) {
    CloseServerEnd(*channel_);
    return;
  }
  const std::lock_guard lock(channel_->mutex);
  channel_->clientClosed = true;
  channel_->changed.notify_all();
}

SimClientIdentity SimNamedPipeConnection::ClientIdentity() const {
  const std::lock_guard lock(channel_->mutex);
  return channel_->client;
}

SimNamedPipes::SimNamedPipes(SimClientIdentity defaultClient)
    : registry_(std::make_shared<Registry>()) {
  registry_->defaultClient = defaultClient;
}

SimNamedPipes::~SimNamedPipes() = default;

SimClientIdentity SimLocalSystemProcess() {
  SimClientIdentity system;
  system.processId = 4;
  system.sessionId = 0;
  system.elevated = true;
  system.account = std::string(kLocalSystemSid);
  system.interactive = false;
  return system;
}

Result<std::unique_ptr<NamedPipeListener>> SimNamedPipes::Listen(std::string_view name,
                                                                 std::string_view sddl,
                                                                 const NamedPipeOptions& options) {
  SimClientIdentity server;
  {
    const std::lock_guard lock(registry_->mutex);
    server = registry_->serverProcess;
  }
  return ListenAs(name, sddl, options, server);
}

Result<std::unique_ptr<NamedPipeListener>> SimNamedPipes::ListenAs(
    std::string_view name, std::string_view sddl, const NamedPipeOptions& options,
    const SimClientIdentity& server) {
  Result<std::string> key = PipeKey(name);
  if (!key) return Errorf("creating pipe %q: %w", name, key.error());
  if (sddl.empty())
    return Errorf("creating pipe %q: %w", name, WindowsError(kErrorInvalidParameter));
  auto state = std::make_shared<ListenerState>();
  state->options = options;
  state->server = server;
  {
    const std::lock_guard lock(registry_->mutex);
    std::vector<std::shared_ptr<ListenerState>>& listeners = LiveListeners(*registry_, *key);
    if (listeners.empty()) {
      Result<std::string> owner = SimPipeOwner(
          sddl, SimPipeCreator{server.account, server.elevated, server.restorePrivilege});
      if (!owner) return Errorf("creating pipe %q: %w", name, owner.error());
      state->sddl = std::string(sddl);
      state->owner = std::move(*owner);
    } else {
      // The first instance is created exclusively: no instance of the name
      // may be left.
      if (options.firstInstance)
        return Errorf("creating pipe %q: %w", name, WindowsError(kErrorAccessDenied));
      // Another instance of the pipe is checked against the pipe's own
      // descriptor, and has it: the one passed in is not used.
      const std::string& pipeSddl = listeners.front()->sddl;
      if ((SimGrantedAccess(pipeSddl, Caller(server)) & kFileCreatePipeInstance) == 0)
        return Errorf("creating pipe %q: %w", name, WindowsError(kErrorAccessDenied));
      state->sddl = pipeSddl;
      state->owner = listeners.front()->owner;
    }
    listeners.push_back(state);
  }
  return std::unique_ptr<NamedPipeListener>(std::make_unique<SimListener>(std::move(state)));
}

Result<std::unique_ptr<NamedPipeConnection>> SimNamedPipes::Dial(const Context& ctx,
                                                                 std::string_view name) {
  SimClientIdentity client;
  {
    const std::lock_guard lock(registry_->mutex);
    client = registry_->defaultClient;
  }
  return DialAs(ctx, name, client);
}

Result<std::unique_ptr<NamedPipeConnection>> SimNamedPipes::DialAs(
    const Context& ctx, std::string_view name, const SimClientIdentity& client) {
  Result<std::string> key = PipeKey(name);
  if (!key) return Errorf("opening pipe %q: %w", name, key.error());
  while (true) {
    if (auto err = ctx.Err(); !err) return Errorf("opening pipe %q: %w", name, err.error());
    {
      const std::lock_guard lock(registry_->mutex);
      const std::vector<std::shared_ptr<ListenerState>>& listeners =
          LiveListeners(*registry_, *key);
      if (listeners.empty())
        return Errorf("opening pipe %q: %w", name, WindowsError(kErrorFileNotFound));
      const std::uint32_t granted = SimGrantedAccess(listeners.front()->sddl, Caller(client));
      if (client.accessDenied || (granted & kPipeClientAccess) != kPipeClientAccess)
        return Errorf("opening pipe %q: %w", name, WindowsError(kErrorAccessDenied));
      // The newest listener with a free instance takes the client.
      std::shared_ptr<ListenerState> chosen;
      for (auto it = listeners.rbegin(); it != listeners.rend() && !chosen; ++it) {
        const std::lock_guard listenerLock((*it)->mutex);
        if (!(*it)->closed && (*it)->pending.size() < kFreeInstances) chosen = *it;
      }
      if (chosen) {
        ListenerState& listener = *chosen;
        const std::lock_guard listenerLock(listener.mutex);
        auto channel = std::make_shared<Channel>();
        channel->toServer.capacity = listener.options.inputBufferSize;
        channel->toClient.capacity = listener.options.outputBufferSize;
        channel->client = client;
        channel->listener = chosen;
        ++listener.openServerEnds;
        registry_->clients[client.processId] = client;
        listener.pending.push_back(channel);
        listener.changed.notify_all();
        return std::unique_ptr<NamedPipeConnection>(std::make_unique<SimNamedPipeConnection>(
            std::move(channel), SimNamedPipeConnection::Side::kClient));
      }
    }
    if (!Sleep(ctx, kPipeBusyRetry))
      return Errorf("opening pipe %q: %w", name, WindowsError(kErrorPipeBusy));
  }
}

void SimNamedPipes::SetServerProcess(const SimClientIdentity& server) {
  const std::lock_guard lock(registry_->mutex);
  registry_->serverProcess = server;
}

void SimNamedPipes::SetDefaultClient(const SimClientIdentity& client) {
  const std::lock_guard lock(registry_->mutex);
  registry_->defaultClient = client;
}

std::optional<SimClientIdentity> SimNamedPipes::FindClientProcess(std::uint32_t processId) const {
  const std::lock_guard lock(registry_->mutex);
  const auto it = registry_->clients.find(processId);
  if (it == registry_->clients.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SimNamedPipes::ServedSddl(std::string_view name) const {
  Result<std::string> key = PipeKey(name);
  if (!key) return std::nullopt;
  const std::lock_guard lock(registry_->mutex);
  const auto it = registry_->served.find(*key);
  if (it == registry_->served.end() || it->second.empty()) return std::nullopt;
  const std::lock_guard listenerLock(it->second.front()->mutex);
  if (it->second.front()->closed) return std::nullopt;
  return it->second.front()->sddl;
}

}  // namespace tvn::windows
