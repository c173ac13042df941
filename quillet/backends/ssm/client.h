// The SSM Parameter Store backend ("ssm"). A requested key is read as a
// parameter path: every parameter in the hierarchy below it, recursively and
// decrypted, over all answer pages; when there is none, as the name of one
// parameter. A key that names nothing gives nothing and no error. It cannot
// watch.
//
// The region is the instance's own (from the EC2 instance metadata service)
// when there is one, else the usual AWS sources; SSM_LOCAL selects a
// Parameter Store on the local host, port 8001. Safe for concurrent calls:
// the only state is the thread-safe service client.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backends/store_client.h"
#include "net/aws/credentials.h"
#include "net/aws/json_client.h"

namespace quillet::backends::ssm {

// Bounds of the paging of one path read, far beyond any real parameter
// store (an account holds at most 100,000 parameters per region), so that a
// service whose pages never end fails the read instead.
struct PagingLimits {
  size_t maxPages = 20000;
  size_t maxItems = 200000;
  size_t maxTokenBytes = size_t{64} << 20;  // the NextTokens remembered
};

class Client : public UnwatchableStoreClient {
 public:
  explicit Client(std::unique_ptr<net::aws::JsonClient> client, PagingLimits limits = {})
      : client(std::move(client)), limits(limits) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // Whether any of values was read from a SecureString parameter (by its
  // type in the answer of its last read).
  bool HoldsSecrets(const ValueMap& values) const override;

  // Every parameter below path, name -> value. A failed page ends the read
  // with the parameters gathered so far and that error in *err. Paging that
  // does not end (a NextToken seen before in this read, or more pages or
  // parameters than the limits allow) fails the read with an error naming
  // the cause.
  Result<ValueMap> getParametersWithPrefix(const std::string& path, Error* err);
  // The one parameter called name, in a map of one entry. errorCode receives
  // the service's error code on failure ("ParameterNotFound", ...).
  Result<ValueMap> getParameter(const std::string& name, std::string* errorCode);

 private:
  // Notes the type of the parameter name just read.
  void noteType(const std::string& name, bool secure);

  std::unique_ptr<net::aws::JsonClient> client;  // the SSM service client
  PagingLimits limits;
  mutable std::mutex secureMu_;
  std::set<std::string, std::less<>> secure_;  // SecureString names read; guarded by secureMu_
};

// Determines the region, obtains credentials and builds the client.
Result<std::unique_ptr<Client>> New();
// The same with the environment read through env (for tests).
Result<std::unique_ptr<Client>> New(const net::aws::EnvLookup& env, PagingLimits limits = {});

// The SSM protocol: JSON 1.1, target prefix AmazonSSM.
net::aws::ServiceInfo SSMService();

}  // namespace quillet::backends::ssm
