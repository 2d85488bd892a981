// Service records in place of the service control manager: one record per
// service name in the service directory, the state numbers of the SCM, and the
// start/stop/kill operations that korva-sc and the console use. Thread-safe.
#pragma once

#include <string>
#include <sys/types.h>

namespace korva::platform::service {

enum State : int {
    kNoService = 0,  // no record: not installed
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
};

// $KORVA_SERVICE_DIR, else /var/lib/korva/services for root, else
// $XDG_STATE_HOME/korva/services (~/.local/state/korva/services).
std::string ServiceDirectory();

// Whether the caller may change services: it can create/write the service directory.
bool HasRights();

// Records the service: the executable to start and its server root.
bool Install(const std::string& name, const std::string& executable, std::string* error);
bool Remove(const std::string& name, std::string* error);

State QueryState(const std::string& name);
// Process id of the running service, 0 when none.
pid_t ProcessId(const std::string& name);

// Starts the recorded executable detached (own session, output to its log) and returns at once.
bool Start(const std::string& name, std::string* error);
// Asks the running service to stop (SIGTERM) and returns at once.
bool Stop(const std::string& name, std::string* error);
// Ends the recorded process at once (SIGKILL), nothing else.
bool Kill(const std::string& name, std::string* error);

// Called by the service process itself to publish its state and pid.
void ReportState(const std::string& name, State state);

}  // namespace korva::platform::service
