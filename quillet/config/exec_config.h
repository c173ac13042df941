// The exec mode's settings: the application the daemon runs as its child,
// started once the files are in place and told (signal or restart) when
// they change (daemon/exec.h). The [exec] table of the settings file and
// the -exec... options; a value in the file wins, as for every setting.
#pragma once

#include <toml++/toml.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/flags.h"
#include "util/result.h"

namespace quillet::config {

struct ExecConfig {
  // The command: an argument list run as it is (the file's array form), or
  // a text run through /bin/sh -c (the file's text form, -exec). At most one
  // is set; neither: no exec mode.
  std::vector<std::string> Argv;
  std::string Command;
  std::string OnChange = "signal";      // "signal", "restart" or "none"
  std::string ReloadSignal = "SIGHUP";  // sent on a change with on_change = signal
  std::string KillSignal = "SIGTERM";   // ends the child (restart, the daemon's stop)
  // After kill_signal, the child has this long before SIGKILL.
  std::chrono::nanoseconds KillTimeout = std::chrono::seconds(30);
  // A random delay of up to this long before a change is passed on; 0: none.
  std::chrono::nanoseconds Splay{0};
  std::string OnExit = "exit";  // "exit" or "restart": what a child's own end does
  // The files must be ready by then, or the daemon ends with status 1; 0: no limit.
  std::chrono::nanoseconds StartTimeout{0};
  bool ForwardHup = false;  // SIGHUP reaches the child too (it always reloads the daemon)

  bool enabled() const { return !Argv.empty() || !Command.empty(); }
  // The command as logged: the text, or the argument list quoted.
  std::string Display() const;
  bool operator==(const ExecConfig&) const = default;
};

// The -exec... options.
void DefineExecFlags(FlagSet* flags, ExecConfig* exec);

// Reads the [exec] table (node, the value of the settings file's "exec"
// key) over exec. path names the file in warnings about unknown keys.
Error DecodeExecTable(ExecConfig* exec, const toml::node& node, const std::string& path);

// Checks the settings of an enabled exec mode: the choices, the signal
// names, the command's form. oneTime: -onetime is set, which exec cannot
// be used with.
Error ValidateExec(const ExecConfig& exec, bool oneTime);

// A signal by name ("SIGHUP", "HUP", "hup") or number; 0 when unknown.
int ParseSignalName(std::string_view name);
// "SIGHUP" for SIGHUP; "SIG<n>" for a signal without a name here.
std::string SignalName(int sig);

}  // namespace quillet::config
