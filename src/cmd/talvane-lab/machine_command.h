// `talvane-lab machine`: one lab machine as a process of its own, started by
// the lab inside the machine's network namespace, so that its controller's
// sockets (STUN responder, endpoint discovery, HTTP) and its tunnels live
// there. It serves the control socket in its directory until SIGINT or
// SIGTERM.
//
// Control requests (one per connection):
//   "call\n" and a pipe request record: the controller's answer record;
//   "tunnels\n": LabMachine::TunnelReport;
//   "log\n": the machine's log;
//   "session\n" and a profile ID: LabMachine::SessionReport.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/talvane-lab/lab_machine.h"

namespace tvn::lab {

// The control socket's file in a machine's directory.
inline constexpr std::string_view kControlSocketName = "control.sock";

// A command line the flag parser has already reported.
inline const Error kErrLabFlagsReported = Error::New("invalid command line");

// Answers one control request for `machine`.
std::string AnswerControlRequest(LabMachine& machine, std::string_view request);

Result<void> RunMachineCommand(std::span<const std::string> args);

}  // namespace tvn::lab
