// The object runtime's constant class list, as linked into an executable with
// the extension's code: the principal class is found by its runtime name
// without anything having registered it, and the runtime name is made from
// the Info.plist's "Module.Class" form.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/ObjectRuntime.h"
#include "service/NotificationService.h"

namespace {

constexpr const char* kRuntimeName = "_TtC23quillobraneNotification19NotificationService";

TEST(ClassListTest, FindsTheNotificationServiceByItsRuntimeName) {
  const RuntimeClass* found = object_runtime::lookUpClass(kRuntimeName);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, kRuntimeName);
  ASSERT_NE(found->makeInstance, nullptr);
  std::shared_ptr<UNNotificationServiceExtension> instance = found->makeInstance();
  ASSERT_NE(instance, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<NotificationService>(instance), nullptr);
  // Each call makes a new instance.
  EXPECT_NE(found->makeInstance(), instance);
}

TEST(ClassListTest, ListsTheServiceOnceAmongValidEntries) {
  int matches = 0;
  for (const RuntimeClass* entry : object_runtime::classList()) {
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->name, nullptr);
    if (std::string(entry->name) == kRuntimeName)
      ++matches;
  }
  EXPECT_EQ(matches, 1);
}

TEST(ClassListTest, UnknownNamesAreNotFound) {
  EXPECT_EQ(object_runtime::lookUpClass("_TtC23quillobraneNotification12OtherService"), nullptr);
  EXPECT_EQ(object_runtime::lookUpClass("quillobraneNotification.NotificationService"), nullptr);
  EXPECT_EQ(object_runtime::lookUpClass(""), nullptr);
}

TEST(RuntimeClassNameTest, IsMadeFromModuleAndClass) {
  EXPECT_EQ(object_runtime::runtimeClassName("quillobraneNotification.NotificationService"),
            kRuntimeName);
  EXPECT_EQ(object_runtime::runtimeClassName("M.C"), "_TtC1M1C");
}

class MalformedNameTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedNameTest, YieldsNoName) {
  EXPECT_EQ(object_runtime::runtimeClassName(GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(Names,
                         MalformedNameTest,
                         ::testing::Values("NoDot", ".X", "A.", "", "."),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param)
                             name += c == '.' ? "Dot" : std::string(1, c);
                           return name.empty() ? std::string("Empty") : name;
                         });

}  // namespace
