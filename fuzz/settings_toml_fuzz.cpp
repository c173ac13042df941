// libFuzzer target for the settings file: any input is decoded as the
// daemon's TOML configuration file over the defaults of the command line.
// Warnings are filtered out (the level is set to panic) so that the run
// spends its time decoding. Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillet::log::SetLevel(quillet::log::kPanic);
  quillet::config::Config cfg;
  cfg.ConfigFile = "/etc/quillet/quillet.toml";
  (void)quillet::config::LoadConfigText(&cfg,
                                        std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
