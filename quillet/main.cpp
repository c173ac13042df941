// quillet: keeps local configuration files up to date from a key-value
// backend. Start-up (options, configuration file, environment), then the run
// loop: once, polling on an interval, or watching for changes.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <stop_token>
#include <thread>

#include "backends/factory.h"
#include "config/config.h"
#include "config/flags.h"
#include "log/log.h"
#include "net/dns.h"
#include "resource/template/channels.h"
#include "resource/template/processor.h"
#include "util/process_end.h"

namespace {

using quillet::resource::template_::Channels;

// SIGINT and SIGTERM are blocked in every thread and taken by one waiter
// thread that hands them to deliver.
void StartSignalWaiter(std::function<void(int)> deliver) {
  std::thread([deliver = std::move(deliver)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) deliver(sig);
    }
  }).detach();  // lives until the process ends (util/process_end.h)
}

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

[[noreturn]] void RunLoop(quillet::config::Config& cfg) {
  namespace tmpl = quillet::resource::template_;
  quillet::log::Info("Starting quillet");

  auto client = quillet::backends::New(cfg.Backend);
  if (!client.ok()) quillet::log::Fatal(client.error().message());
  cfg.Template.StoreClient = std::move(*client);

  if (cfg.OneTime) {
    // A signal ends a one-time run as the signal's default action would,
    // once its staged file and commands are cleaned up.
    StartSignalWaiter([](int sig) { quillet::util::ExitBySignal(sig); });
    if (quillet::Error err = tmpl::Process(cfg.Template)) quillet::log::Fatal(err.message());
    quillet::util::Exit(0);
  }

  // Nothing ever requests this stop; it is handed to every wait so that the
  // backends can be stopped in tests.
  // These live until the process ends and are never destroyed: the process
  // may exit (a fatal record, a signal) while other threads still wait on
  // them, and destroying a condition variable with waiters would hang exit.
  static std::stop_source& stop = *new std::stop_source;
  static Channels& channels = *new Channels;
  std::unique_ptr<tmpl::Processor> made =
      cfg.Watch
          ? tmpl::NewWatchProcessor(cfg.Template, stop.get_token(), channels)
          : tmpl::NewIntervalProcessor(cfg.Template, stop.get_token(), channels, cfg.Interval);
  static tmpl::Processor* processor = made.release();
  std::thread([] {
    processor->Process();
    channels.CloseDone();
  }).detach();  // ends with the process

  StartSignalWaiter([](int sig) { channels.DeliverSignal(sig); });

  while (true) {
    Channels::Event ev = channels.Next();
    switch (ev.kind) {
      case Channels::Event::kError:
        quillet::log::Error(ev.error.message());
        break;
      case Channels::Event::kSignal:
        quillet::log::Info(std::string("Captured ") + SignalDescription(ev.signal) +
                           ". Exiting...");
        channels.CloseDone();
        break;
      case Channels::Event::kDone:
        quillet::util::Exit(0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  quillet::log::SetTag(argc > 0 ? argv[0] : "quillet");

  // Block the termination signals before any thread starts, so that only the
  // waiter thread ever receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static quillet::config::Config cfg;
  quillet::config::FlagSet flags(argc > 0 ? argv[0] : "quillet");
  quillet::config::DefineFlags(&flags, &cfg);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case quillet::config::FlagSet::Outcome::kOk:
      break;
    case quillet::config::FlagSet::Outcome::kHelp:
      std::cerr << flags.Usage();
      return 0;
    case quillet::config::FlagSet::Outcome::kError:
      std::cerr << flags.error() << "\n" << flags.Usage();
      return 2;
  }

  if (cfg.PrintVersion) {
    std::cout << quillet::config::VersionLine() << std::endl;
    return 0;
  }

  if (quillet::Error err = quillet::config::initConfig(&cfg, quillet::net::SystemResolver())) {
    quillet::log::Fatal(err.message());
  }
  RunLoop(cfg);
}
