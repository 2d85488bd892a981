// Service records in place of the service control manager: one record per
// service name in the service directory, the state numbers of the SCM, and the
// start/stop/kill operations that korva-sc and the console use. Thread-safe,
// and safe between processes (an flock per service serialises the operations).
//
// A record is <dir>/<name>.service (the executable and its server root); a
// started service also has <dir>/<name>.run with its pid, the process's start
// time and the state it reported. A pid counts only while that process lives
// with the same start time, so a recycled pid is never taken for the service
// nor signalled; a dead or zombie process reads as stopped.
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
// Removing a running service also asks its process to stop (SIGTERM), so that
// no server keeps running that no record names.
bool Remove(const std::string& name, std::string* error);

State QueryState(const std::string& name);
// Process id of the running service, 0 when none.
pid_t ProcessId(const std::string& name);

// Starts the recorded executable detached and returns at once, as
// `<executable> --service <name>`: a session of its own, the server root as
// current directory, standard input /dev/null, standard output and error
// appended to <root>/Logs/service.log. The state is start pending until the
// server reports running. Fails when not installed, already running, or the
// executable cannot be run.
bool Start(const std::string& name, std::string* error);
// Asks the running service to stop (SIGTERM) and returns at once.
bool Stop(const std::string& name, std::string* error);
// Ends the recorded process at once (SIGKILL), nothing else.
bool Kill(const std::string& name, std::string* error);

// Called by the service process itself to publish its state and pid;
// kStopped removes its run record (only its own: a newer instance's stays).
void ReportState(const std::string& name, State state);

}  // namespace korva::platform::service
