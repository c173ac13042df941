#include "backends/dynamodb/client.h"

#include <set>

#include "log/log.h"

namespace quillet::backends::dynamodb {

namespace {

using nlohmann::json;

void warnNotString(const std::string& key) {
  log::Warning("Skipping key '" + key + "'. 'value' is not of type 'string'.");
}

// The string of a {"S": "..."} attribute value, or null.
const std::string* stringAttribute(const json& item, const char* name) {
  auto it = item.find(name);
  if (it == item.end() || !it->is_object()) return nullptr;
  auto s = it->find("S");
  if (s == it->end() || !s->is_string()) return nullptr;
  return s->get_ptr<const std::string*>();
}

}  // namespace

net::aws::ServiceInfo DynamoDBService() {
  net::aws::ServiceInfo info;
  info.signingName = "dynamodb";
  info.targetPrefix = "DynamoDB_20120810";
  info.jsonVersion = "1.0";
  return info;
}

Result<std::unique_ptr<Client>> NewDynamoDBClient(const std::string& table) {
  return NewDynamoDBClient(table, net::aws::ProcessEnv());
}

Result<std::unique_ptr<Client>> NewDynamoDBClient(const std::string& table,
                                                  const net::aws::EnvLookup& env) {
  if (!env("DYNAMODB_LOCAL").empty()) log::Debug("DYNAMODB_LOCAL is set");

  net::aws::ServiceSettings settings;
  settings.service = DynamoDBService();
  settings.endpointName = "dynamodb";
  settings.localVar = "DYNAMODB_LOCAL";
  settings.localPort = 8000;
  auto service = net::aws::NewServiceClient(settings, env);
  if (!service.ok()) return service.error();

  if (auto described = (*service)->Call("DescribeTable", json{{"TableName", table}});
      !described.ok()) {
    return described.error();
  }
  return std::make_unique<Client>(std::move(*service), table);
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  ValueMap vars;
  for (const std::string& key : keys) {
    json request = {{"TableName", table}, {"Key", {{"key", {{"S", key}}}}}};
    Result<json> got = client->Call("GetItem", request);
    if (!got.ok()) return got.error();

    auto item = got->find("Item");
    if (item != got->end() && item->is_object() && item->contains("value")) {
      if (const std::string* value = stringAttribute(*item, "value")) {
        vars[key] = *value;
      } else {
        warnNotString(key);
      }
      continue;  // an item of its own: nothing below it is read
    }
    if (Error err = scanPrefix(key, vars); !err.ok()) return err;
  }
  return vars;
}

Error Client::scanPrefix(const std::string& key, ValueMap& vars) {
  json request = {
      {"TableName", table},
      {"ScanFilter",
       {{"key", {{"ComparisonOperator", "BEGINS_WITH"}, {"AttributeValueList", {{{"S", key}}}}}}}},
      {"AttributesToGet", {"key", "value"}},
      {"Select", "SPECIFIC_ATTRIBUTES"},
  };
  // A large table answers in pages of about 1 MB; every page is read so that
  // no key silently goes missing.
  const std::string scan = "DynamoDB scan of table " + table + " for " + key;
  std::set<std::string> seen;
  size_t pages = 0, items = 0, keyBytes = 0;
  while (true) {
    Result<json> page = client->Call("Scan", request);
    if (!page.ok()) return page.error();
    if (auto found = page->find("Items"); found != page->end() && found->is_array()) {
      items += found->size();
      if (items > limits.maxItems) {
        return Error(scan + " gave more than " + std::to_string(limits.maxItems) + " items");
      }
      for (const json& item : *found) {
        if (!item.is_object() || !item.contains("value")) continue;
        const std::string* itemKey = stringAttribute(item, "key");
        if (itemKey == nullptr) continue;
        if (const std::string* value = stringAttribute(item, "value")) {
          vars[*itemKey] = *value;
        } else {
          warnNotString(*itemKey);
        }
      }
    }
    auto next = page->find("LastEvaluatedKey");
    if (next == page->end() || !next->is_object() || next->empty()) return Error::None();
    std::string nextKey = next->dump();
    keyBytes += nextKey.size();
    if (!seen.insert(std::move(nextKey)).second) {
      return Error(scan + " did not advance: a LastEvaluatedKey came back a second time");
    }
    if (++pages >= limits.maxPages || keyBytes > limits.maxKeyBytes) {
      return Error(scan + " gave more than " + std::to_string(limits.maxPages) + " pages or " +
                   std::to_string(limits.maxKeyBytes) + " bytes of LastEvaluatedKeys");
    }
    request["ExclusiveStartKey"] = *next;
  }
}

}  // namespace quillet::backends::dynamodb
