/*
 * Loads the configuration, checks the template resources only if that load succeeded, gathers the
 * problems in one list, prints them and ends the process with a status that depends on whether the
 * list is empty.
 */
#include "daemon/check_config.h"

#include <iostream>
#include <string>
#include <vector>

#include "daemon/named_backends.h"
#include "daemon/process/process_end.h"
#include "net/dns.h"
#include "resource/template/check.h"
#include "util/tomldecode.h"

namespace quillet::daemon {

[[noreturn]] void CheckConfigAndExit(config::Config& cfg) {
  std::vector<std::string> problems;
  size_t resources = 0;
  {
    // Unknown settings are logged as warnings while the file loads; here
    // they count as problems too.
    util::tomldecode::KeepWarnings unknown_settings;
    Error err = config::initConfig(&cfg, net::SystemResolver());
    problems = unknown_settings.warnings();
    if (!err.ok()) {
      // Decoding errors of the settings file do not name it.
      const std::string& text = err.message();
      // rfind from position 0 is a prefix test: with ConfigFile a.toml, "toml: bad" becomes
      // "a.toml: toml: bad", while other messages stay as they are.
      problems.push_back(text.rfind("toml:", 0) == 0 ? cfg.ConfigFile + ": " + text : text);
    } else {
      NameBackendsWithoutClients(&cfg);
      resource::template_::CheckResult checked =
          resource::template_::checkConfiguration(cfg.Template);
      // Added after the unknown-setting warnings, which therefore print first.
      problems.insert(problems.end(), checked.problems.begin(), checked.problems.end());
      resources = checked.resources;
    }
  }
  for (const auto& p : problems) std::cout << p << "\n";
  if (problems.empty()) {
    std::cout << "configuration OK: " << resources << " template resource"
              << (resources == 1 ? "" : "s") << " checked" << std::endl;
    Exit(0);
  }
  std::cout << problems.size() << " problem" << (problems.size() == 1 ? "" : "s")
            << " found in the configuration" << std::endl;
  Exit(1);
}

}  // namespace quillet::daemon
