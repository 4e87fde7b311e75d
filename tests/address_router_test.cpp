/*
 * Checks that a route lookup matches the key exactly, that an update replaces the whole table, and
 * that a returned route is a copy.
 */
#include "access/address_router.h"

#include <gtest/gtest.h>

namespace zerith {
namespace {

TEST(AddressRouterTest, LookupIsExactAndReturnsACopy) {
  AddressRouter router;
  EXPECT_FALSE(router.getRoute("a").has_value());
  EXPECT_FALSE(router.getRoute("").has_value());

  router.updateRoutes({{"a", {"token-a", "10.0.0.1"}}, {"b", {"token-b", "db-b.internal"}}});
  std::optional<RouteInfo> a = router.getRoute("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->token, "token-a");
  EXPECT_EQ(a->localAddress, "10.0.0.1");
  // Case and trailing spaces count: "A" and "a " both miss the stored "a".
  for (const char* missing : {"A", "c", "a ", ""}) EXPECT_FALSE(router.getRoute(missing).has_value()) << missing;

  // Without "a" in the new table, the key disappears; updates do not merge.
  router.updateRoutes({{"b", {"token-b2", "10.0.0.2"}}});
  EXPECT_FALSE(router.getRoute("a").has_value());
  EXPECT_EQ(router.getRoute("b")->token, "token-b2");
  // The copy taken before the replacement keeps its values.
  EXPECT_EQ(a->token, "token-a");
  EXPECT_EQ(a->localAddress, "10.0.0.1");
}

}  // namespace
}  // namespace zerith
