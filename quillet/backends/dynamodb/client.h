// The DynamoDB backend ("dynamodb"): one table, one item per key. The item's
// partition key attribute "key" holds the key path and its string attribute
// "value" the value.
//
// A requested key is read as a single item first (GetItem); only when there
// is no such item with a "value" are all items whose key begins with the
// requested key collected by a scan, every page of it. Items whose "value" is
// not a string are skipped with a warning. It cannot watch.
//
// Region and credentials come from the usual AWS sources (net/aws);
// DYNAMODB_LOCAL selects a DynamoDB on the local host, port 8000.
// Safe for concurrent calls: the only state is the thread-safe service client.
#pragma once

#include <memory>
#include <string>

#include "backends/store_client.h"
#include "net/aws/credentials.h"
#include "net/aws/json_client.h"

namespace quillet::backends::dynamodb {

// Bounds of the paging of one scan, far beyond any table of configuration
// values, so that a service whose pages never end fails the read instead.
struct PagingLimits {
  size_t maxPages = 10000;
  size_t maxItems = 1000000;
  size_t maxKeyBytes = size_t{64} << 20;  // the LastEvaluatedKeys remembered
};

class Client : public UnwatchableStoreClient {
 public:
  Client(std::unique_ptr<net::aws::JsonClient> client, std::string table, PagingLimits limits = {})
      : client(std::move(client)), table(std::move(table)), limits(limits) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;

 private:
  // Adds every item whose key begins with key, following the scan's pages.
  // A LastEvaluatedKey seen before in this scan, or more pages or items
  // than the limits allow, fails the scan with an error naming the cause.
  Error scanPrefix(const std::string& key, ValueMap& vars);

  std::unique_ptr<net::aws::JsonClient> client;  // the DynamoDB service client
  std::string table;
  PagingLimits limits;
};

// Obtains credentials and checks that the table exists (DescribeTable);
// either failure is returned as the error.
Result<std::unique_ptr<Client>> NewDynamoDBClient(const std::string& table);
// The same with the environment read through env (for tests).
Result<std::unique_ptr<Client>> NewDynamoDBClient(const std::string& table,
                                                  const net::aws::EnvLookup& env);

// The DynamoDB protocol: JSON 1.0, target prefix DynamoDB_20120810.
net::aws::ServiceInfo DynamoDBService();

}  // namespace quillet::backends::dynamodb
