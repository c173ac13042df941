#include "backends/factory.h"

#include "backends/consul/client.h"
#include "backends/dynamodb/client.h"
#include "backends/env/client.h"
#include "backends/etcd/client.h"
#include "backends/file/client.h"
#include "backends/instrumented_client.h"
#include "backends/rancher/client.h"
#include "backends/redis/client.h"
#include "backends/ssm/client.h"
#include "backends/vault/client.h"
#include "backends/zookeeper/client.h"
#include "log/log.h"
#include "util/strings.h"

namespace quillet::backends {
namespace {

Result<std::unique_ptr<StoreClient>> NewClient(Config config) {
  if (config.Backend.empty()) config.Backend = "etcd";
  const auto& sources = config.Backend == "file" ? config.YAMLFile : config.BackendNodes;
  log::Info("Backend source(s) set to " + util::Join(sources, ", "));

  const std::string& name = config.Backend;
  if (name == "env") return std::unique_ptr<StoreClient>(std::make_unique<env::Client>());
  if (name == "ssm") {
    auto client = ssm::New();
    if (!client.ok()) return client.error();
    return std::unique_ptr<StoreClient>(std::move(*client));
  }
  if (name == "etcd") {
    auto client = etcd::NewEtcdClient(config.BackendNodes, config.ClientCert, config.ClientKey,
                                      config.ClientCaKeys, config.BasicAuth, config.Username,
                                      config.Password);
    if (!client.ok()) return client.error();
    return std::unique_ptr<StoreClient>(std::move(*client));
  }
  if (name == "file") {
    return std::unique_ptr<StoreClient>(
        std::make_unique<file::Client>(config.YAMLFile, config.Filter));
  }
  if (name == "vault") {
    vault::Params params = {
        {"app-id", config.AppID},      {"user-id", config.UserID},
        {"role-id", config.RoleID},    {"secret-id", config.SecretID},
        {"username", config.Username}, {"password", config.Password},
        {"token", config.AuthToken},   {"cert", config.ClientCert},
        {"key", config.ClientKey},     {"caCert", config.ClientCaKeys},
        {"path", config.Path},
    };
    std::string address = config.BackendNodes.empty() ? "" : config.BackendNodes.front();
    auto client = vault::New(address, config.AuthType, params);
    if (!client.ok()) return client.error();
    return std::unique_ptr<StoreClient>(std::move(*client));
  }
  if (name == "consul") {
    auto client =
        consul::New(config.BackendNodes, config.Scheme, config.ClientCert, config.ClientKey,
                    config.ClientCaKeys, config.BasicAuth, config.Username, config.Password);
    if (!client.ok()) return client.error();
    return std::unique_ptr<StoreClient>(std::move(*client));
  }
  if (name == "rancher") {
    auto [client, err] = rancher::NewRancherClient(config.BackendNodes);
    if (!err.ok()) return err;
    return std::unique_ptr<StoreClient>(std::move(client));
  }
  if (name == "redis") {
    auto [client, err] =
        redis::NewRedisClient(config.BackendNodes, config.ClientKey, config.Separator);
    if (!err.ok()) return err;
    return std::unique_ptr<StoreClient>(std::move(client));
  }
  if (name == "dynamodb") {
    log::Info("DynamoDB table set to " + config.Table);
    auto client = dynamodb::NewDynamoDBClient(config.Table);
    if (!client.ok()) return client.error();
    return std::unique_ptr<StoreClient>(std::move(*client));
  }
  if (name == "zookeeper") {
    auto client = zookeeper::NewZookeeperClient(config.BackendNodes);
    if (!client.ok()) return client.error();
    return std::unique_ptr<StoreClient>(std::move(*client));
  }
  return Error("Invalid backend");
}

}  // namespace

Result<std::unique_ptr<StoreClient>> New(Config config) {
  if (config.Backend.empty()) config.Backend = "etcd";
  const std::string backend = config.Backend;
  auto client = NewClient(std::move(config));
  if (!client.ok()) return client.error();
  return Instrument(std::move(*client), backend);
}

Result<std::unique_ptr<StoreClient>> New(Config config, const std::string& name) {
  auto client = NewClient(std::move(config));
  if (!client.ok()) return client.error();
  return Instrument(std::move(*client), name, /*named=*/true);
}

}  // namespace quillet::backends
