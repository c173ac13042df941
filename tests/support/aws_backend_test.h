// Base fixture of the tests of a backend on an AWS service. The environment
// the client sees is vars_, which a test may edit, read through env(); it
// starts with what SetAwsEnvironment gives it and a HOME of its own, so that
// nothing of the caller's ~/.aws is read.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/aws/credentials.h"
#include "process.h"

namespace testsupport {

class AwsBackendTest : public testing::Test {
 protected:
  // Static credentials, region us-east-1, the instance metadata service
  // switched off, and the service's endpoint in endpointVariable.
  void SetAwsEnvironment(const std::string& accessKeyId, const std::string& secretAccessKey,
                         const std::string& endpointVariable, const std::string& endpoint) {
    vars_ = {
        {"HOME", home_.path()},
        {"AWS_ACCESS_KEY_ID", accessKeyId},
        {"AWS_SECRET_ACCESS_KEY", secretAccessKey},
        {"AWS_REGION", "us-east-1"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {endpointVariable, endpoint},
    };
  }

  quillet::net::aws::EnvLookup env() const {
    return [vars = vars_](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }

  // vars_ as NAME=value for the daemon run by RunDaemonOnce, without HOME:
  // the run has a home of its own.
  std::vector<std::string> daemonEnv() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : vars_) {
      if (name != "HOME") out.push_back(name + "=" + value);
    }
    return out;
  }

  TempDir home_;
  std::map<std::string, std::string> vars_;
};

}  // namespace testsupport
