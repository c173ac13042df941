// Test helper for the AWS-backed backends: runs the real daemon once with
// one template resource and an environment cleared of the caller's AWS
// settings, so that only what the test sets is seen.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace testsupport {

// Runs the daemon once with one template resource reading keys; returns the
// rendered file ("" when it was not written) and the run's result.
inline std::pair<std::string, testsupport::RunResult> RunDaemonOnce(
    const std::string& backend, const std::vector<std::string>& extraArgs,
    const std::vector<std::string>& env, const std::string& keys, const std::string& tmpl) {
  testsupport::TempDir dir;
  testsupport::MakeDirs(dir.Join("conf.d"));
  testsupport::MakeDirs(dir.Join("templates"));
  testsupport::WriteFile(dir.Join("templates/app.tmpl"), tmpl);
  testsupport::WriteFile(dir.Join("conf.d/app.toml"), "[template]\nsrc = \"app.tmpl\"\ndest = \"" +
                                                          dir.Join("app.conf") + "\"\nkeys = [" +
                                                          keys + "]\n");
  std::vector<std::string> argv = {testsupport::BinPath("quillet"),
                                   "-onetime",
                                   "-backend",
                                   backend,
                                   "-confdir",
                                   dir.path(),
                                   "-config-file",
                                   dir.Join("none.toml")};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  testsupport::RunOptions opts;
  opts.env = env;
  opts.env.push_back("HOME=" + dir.path());
  opts.unset_env = {"AWS_PROFILE",
                    "AWS_DEFAULT_PROFILE",
                    "AWS_SESSION_TOKEN",
                    "AWS_SHARED_CREDENTIALS_FILE",
                    "AWS_CONFIG_FILE",
                    "AWS_ENDPOINT_URL",
                    "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                    "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                    "DYNAMODB_LOCAL",
                    "SSM_LOCAL"};
  testsupport::RunResult r = testsupport::Run(argv, opts, std::chrono::seconds(30));
  return {testsupport::ReadFile(dir.Join("app.conf")), r};
}

}  // namespace testsupport
