// kivserver-double: the in-memory KIV Server as a program, for trying the
// console by hand and for the README's walk-through.
//
//   kivserver-double [--listen ADDR] [--port N] [--user NAME:PASSWORD]...
//                    [--sample] [--seed FILE] [--job-runtime-ms N]
//                    [--cert FILE --key FILE] [--hostile MODE [--hostile-depth N]]
//
// Serves plain HTTP on 127.0.0.1 (a free port unless --port is given), or
// HTTPS with --cert and --key. Prints "KIV Server double listening on URL"
// when it is ready, and runs until SIGINT or SIGTERM. With no user given,
// the user "admin" with the password "admin" may log in.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "kivserver_double.h"

namespace {

int usage(const char* message) {
  std::cerr << "kivserver-double: " << message << "\n"
            << "usage: kivserver-double [--listen ADDR] [--port N] [--user NAME:PASSWORD]...\n"
            << "                        [--sample] [--seed FILE] [--job-runtime-ms N]\n"
            << "                        [--cert FILE --key FILE] [--hostile MODE "
               "[--hostile-depth N]]\n"
            << "  MODE: deep-token, deep-cell, deep-result, deep-error, control-token\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string cert, key;
  bool anyUser = false;
  kivdouble::KIVServerDouble server;
  using Hostile = kivdouble::KIVServerDouble::Hostile;
  Hostile hostile = Hostile::kNone;
  size_t hostileDepth = 100000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--listen" && value(v)) {
      listen = v;
    } else if (arg == "--port" && value(v)) {
      port = std::atoi(v.c_str());
    } else if (arg == "--user" && value(v)) {
      size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0) return usage("--user wants NAME:PASSWORD");
      server.addUser(v.substr(0, colon), v.substr(colon + 1));
      anyUser = true;
    } else if (arg == "--sample") {
      server.loadSample();
    } else if (arg == "--seed" && value(v)) {
      std::ifstream in(v);
      std::stringstream text;
      text << in.rdbuf();
      nlohmann::json seed = nlohmann::json::parse(text.str(), nullptr, false);
      std::string error;
      if (!in || seed.is_discarded() || !server.loadSeed(seed, error)) {
        return usage(("cannot use the seed file " + v + ": " +
                      (error.empty() ? "not a JSON document" : error))
                         .c_str());
      }
      anyUser = anyUser || seed.contains("users");
    } else if (arg == "--job-runtime-ms" && value(v)) {
      server.setJobRuntime(std::chrono::milliseconds(std::atol(v.c_str())));
    } else if (arg == "--hostile" && value(v)) {
      const std::pair<const char*, Hostile> modes[] = {{"deep-token", Hostile::kDeepToken},
                                                       {"deep-cell", Hostile::kDeepCell},
                                                       {"deep-result", Hostile::kDeepResult},
                                                       {"deep-error", Hostile::kDeepError},
                                                       {"control-token", Hostile::kControlToken}};
      bool known = false;
      for (const auto& [name, mode] : modes) {
        if (v == name) {
          hostile = mode;
          known = true;
        }
      }
      if (!known) return usage(("unknown hostile mode " + v).c_str());
    } else if (arg == "--hostile-depth" && value(v)) {
      hostileDepth = std::strtoul(v.c_str(), nullptr, 10);
    } else if (arg == "--cert" && value(v)) {
      cert = v;
    } else if (arg == "--key" && value(v)) {
      key = v;
    } else {
      return usage(("unknown or incomplete option " + arg).c_str());
    }
  }
  if (!anyUser) server.addUser("admin", "admin");
  server.setHostile(hostile, hostileDepth);

  std::unique_ptr<httplib::Server> http;
  if (!cert.empty() || !key.empty()) {
    http = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!http->is_valid()) return usage("cannot use the certificate and key");
  } else {
    http = std::make_unique<httplib::Server>();
  }
  http->set_tcp_nodelay(true);
  server.install(*http);

  // SIGINT and SIGTERM stop the server from a thread of its own: stopping
  // is not something a signal handler may do.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int bound =
      port == 0 ? http->bind_to_any_port(listen) : (http->bind_to_port(listen, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "kivserver-double: cannot listen on " << listen << ":" << port << "\n";
    return 1;
  }
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.abortAllJobs();  // a request waiting for a job would hold the stop up
    http->stop();
  });
  std::string host = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
  std::cout << "KIV Server double listening on " << (cert.empty() ? "http" : "https") << "://"
            << host << ":" << bound << std::endl;
  http->listen_after_bind();
  // listen_after_bind also returns when the socket fails; let the stopper go.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
