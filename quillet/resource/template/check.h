// The configuration check of -check-config: loads every template resource
// as the daemon would and looks for what would make a render fail, without
// contacting the backend and without rendering anything.
//
// Runs on one thread; nothing is shared.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "resource/template/config.h"

namespace quillet::resource::template_ {

struct CheckResult {
  // One line per problem, each naming the file it concerns; control
  // characters are escaped as log lines escape them (log::LineText).
  std::vector<std::string> problems;
  size_t resources = 0;  // resource files found
};

// Checks the resources below config.ConfigDir (config.StoreClient is not
// used and may be empty):
//   - the configuration directory exists, and at least one resource file
//     is found below conf.d;
//   - every resource file loads (decoding, src, owner and group lookups,
//     the values of the output guards and backups) with no unknown key
//     (each unknown key is one problem);
//   - its template exists and parses with the full function library;
//   - its check_cmd parses as a template and its mode is a number;
//   - its template is not a FIFO, socket or device;
//   - dest is set, its directory exists and is a directory, and dest
//     itself is not a directory, FIFO, socket or device;
//   - no two resources write the same dest (DestinationClaims);
//   - every reload_group a resource names is a table of the settings file,
//     every reload group has members and its commands parse
//     (CheckReloadGroups).
CheckResult checkConfiguration(const Config& config);

}  // namespace quillet::resource::template_
