#include "backends/etcd/client.h"

#include <gtest/gtest.h>

#include "etcd_cluster.h"

namespace quillet::backends::etcd {
namespace {

TEST(EtcdClient, ReadsAValue) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/a", "1"));
  auto client = NewEtcdClient(cluster.Endpoints(), "", "", "", false, "", "");
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto values = (*client)->GetValues({"/app"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ((ValueMap{{"/app/a", "1"}}), *values);
}

}  // namespace
}  // namespace quillet::backends::etcd
