/*
 * Fills an ExecConfig from the options and the [exec] table, checks it, and translates between
 * signal names and numbers. DefineExecFlags and DecodeExecTable write to the same fields, so the
 * table has to be decoded after the options are parsed if the file is to win. Choices and signal
 * names are stored as plain text by both and are judged only by ValidateExec, on the merged
 * result.
 */
#include "config/exec_config.h"

#include <signal.h>

#include <cctype>
#include <charconv>

#include "log/log.h"
#include "util/duration.h"
#include "util/gofmt.h"
#include "util/tomldecode.h"

namespace quillet::config {
namespace {

namespace tomldecode = util::tomldecode;

struct NamedSignal {
  const char* name;
  int sig;
};

// Names are in capitals without SIG, because ParseSignalName brings its input to that form before
// comparing and SignalName puts the prefix back. A signal that is not listed, such as a real-time
// one, can be given only by number.
constexpr NamedSignal kSignals[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},   {"QUIT", SIGQUIT},   {"ILL", SIGILL},
    {"TRAP", SIGTRAP},     {"ABRT", SIGABRT}, {"BUS", SIGBUS},     {"FPE", SIGFPE},
    {"KILL", SIGKILL},     {"USR1", SIGUSR1}, {"SEGV", SIGSEGV},   {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE},     {"ALRM", SIGALRM}, {"TERM", SIGTERM},   {"CHLD", SIGCHLD},
    {"CONT", SIGCONT},     {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU},     {"URG", SIGURG},   {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},
    {"PWR", SIGPWR},       {"SYS", SIGSYS},
};

// The comparison is exact, case included: "Signal" for on_change gives: exec on_change: "Signal"
// is not one of "signal", "restart", "none".
Error OneOf(std::string_view key, const std::string& value,
            std::initializer_list<const char*> choices) {
  std::string list;
  for (const char* c : choices) {
    if (value == c) return Error();
    list += std::string(list.empty() ? "" : ", ") + util::Quote(c);
  }
  return Error("exec " + std::string(key) + ": " + util::Quote(value) + " is not one of " + list);
}

Error SignalSetting(std::string_view key, const std::string& value) {
  const int sig = ParseSignalName(value);
  if (sig == 0) return Error("exec " + std::string(key) + ": unknown signal " + util::Quote(value));
  // A process can neither catch nor ignore these two, so they cannot tell it to reload. The test
  // is on the number, so any spelling is caught; as kill_signal both are accepted.
  if (sig == SIGKILL || sig == SIGSTOP) {
    if (key == "reload_signal") {
      return Error("exec reload_signal: " + util::Quote(value) + " cannot be a reload signal");
    }
  }
  return Error();
}

}  // namespace

std::string ExecConfig::Display() const {
  if (!Command.empty()) return Command;
  std::string text = "[";
  // The text is longer than its opening bracket from the second word on, which is when a space is
  // needed: nginx and -g become ["nginx" "-g"]. An empty word still shows, as a pair of quotes.
  for (const auto& word : Argv) text += (text.size() > 1 ? " " : "") + util::Quote(word);
  return text + "]";
}

// The flag set keeps pointers into e, so e must outlive the parsing. The defaults repeat the
// initializers of ExecConfig; change both together, or a config built without options will behave
// differently.
void DefineExecFlags(FlagSet* f, ExecConfig* e) {
  f->String(&e->Command, "exec", "",
            "run this command (through /bin/sh -c) as the daemon's child once every file is in "
            "place, and tell it of changes (see -exec-on-change); empty: off");
  f->String(&e->OnChange, "exec-on-change", "signal",
            "what a change of the files does to the -exec child: signal, restart or none");
  f->String(&e->ReloadSignal, "exec-reload-signal", "SIGHUP",
            "the signal -exec-on-change=signal sends the child");
  f->String(&e->KillSignal, "exec-kill-signal", "SIGTERM",
            "the signal that ends the -exec child (restart, the daemon's stop)");
  f->Duration(&e->KillTimeout, "exec-kill-timeout", std::chrono::seconds(30),
              "how long the -exec child has to end after its kill signal before SIGKILL");
  f->Duration(&e->Splay, "exec-splay", std::chrono::nanoseconds(0),
              "a random delay of up to this long before a change is passed to the -exec child");
  f->String(&e->OnExit, "exec-on-exit", "exit",
            "when the -exec child ends by itself: exit (the daemon ends with its status) or "
            "restart");
  f->Duration(&e->StartTimeout, "exec-start-timeout", std::chrono::nanoseconds(0),
              "end the daemon with status 1 when the files are not ready for the -exec child by "
              "then (0: no limit)");
  f->Bool(&e->ForwardHup, "exec-forward-hup", false,
          "forward SIGHUP to the -exec child as well as reloading the daemon");
}

// Keys missing from the table leave their fields as they were. Values are stored one by one, so
// after an error e may be partly changed.
Error DecodeExecTable(ExecConfig* e, const toml::node& node, const std::string& path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return tomldecode::Incompatible(node, "exec", "table");
  const std::vector<tomldecode::Field> fields = {
      {"on_change", &e->OnChange},
      {"reload_signal", &e->ReloadSignal},
      {"kill_signal", &e->KillSignal},
      {"kill_timeout", &e->KillTimeout},
      {"splay", &e->Splay},
      {"on_exit", &e->OnExit},
      {"start_timeout", &e->StartTimeout},
      {"forward_hup", &e->ForwardHup},
  };
  for (const auto& [key, value] : *table) {
    if (key.str() == "command") {
      // Takes both fields because the new form has to displace the other: -exec old with command =
      // ["new"] in the file must end with only the list set.
      if (Error err = tomldecode::AssignCommand(value, "exec.command", &e->Command, &e->Argv);
          !err.ok()) {
        return err;
      }
      continue;
    }
    const tomldecode::Field* field = tomldecode::Match(fields, key.str());
    if (field == nullptr) {
      // command is handled apart from fields, so it is added here to be offered for a misspelling
      // too.
      std::vector<std::string> known = {"command"};
      for (const auto& f : fields) known.push_back(f.name);
      log::Warning(tomldecode::UnknownKeyWarning(path, "key", key.str(), "in [exec]", known));
      continue;
    }
    if (Error err = tomldecode::Assign(*field, value, key.str()); !err.ok()) return err;
  }
  return Error();
}

// Returns the first problem found. With no command nothing is checked, so a bad signal name goes
// unreported while exec is off.
Error ValidateExec(const ExecConfig& e, bool oneTime) {
  if (!e.enabled()) return Error();
  if (oneTime) return Error("exec cannot be used with -onetime: there is no child to supervise");
  // A list holding one empty word is not an empty list, so enabled() is true although there is no
  // program to run. Later words may be empty.
  if (e.Command.empty() && !e.Argv.empty() && e.Argv.front().empty()) {
    return Error("exec command: the program name is empty");
  }
  if (Error err = OneOf("on_change", e.OnChange, {"signal", "restart", "none"}); !err.ok()) {
    return err;
  }
  if (Error err = OneOf("on_exit", e.OnExit, {"exit", "restart"}); !err.ok()) return err;
  if (Error err = SignalSetting("reload_signal", e.ReloadSignal); !err.ok()) return err;
  if (Error err = SignalSetting("kill_signal", e.KillSignal); !err.ok()) return err;
  return Error();
}

int ParseSignalName(std::string_view name) {
  int number = 0;
  // Counts as a number only if all of the text is used. "15x", or digits too large for an int, go
  // on to the names and match none.
  if (auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
      ec == std::errc() && end == name.data() + name.size()) {
    return number > 0 && number < NSIG ? number : 0;
  }
  std::string upper;
  // toupper is undefined for negative values, which a plain char can have for bytes above 127.
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A view into upper, so cutting the prefix copies nothing; upper must stay unchanged while it is
  // used.
  std::string_view bare = upper;
  if (bare.substr(0, 3) == "SIG") bare.remove_prefix(3);
  for (const auto& s : kSignals) {
    if (bare == s.name) return s.sig;
  }
  return 0;
}

std::string SignalName(int sig) {
  for (const auto& s : kSignals) {
    if (s.sig == sig) return std::string("SIG") + s.name;
  }
  // For display only: 40 may become "SIG40", which ParseSignalName does not read back.
  return "SIG" + std::to_string(sig);
}

}  // namespace quillet::config
