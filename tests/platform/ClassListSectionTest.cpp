// The object runtime's class list as the linker gathers it from several
// entries: every entry is found, each once, with nothing between them; also
// in the sanitizer builds, where AddressSanitizer must not pad the entries
// apart.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/ObjectRuntime.h"
#include "platform/UNNotificationServiceExtension.h"

namespace {

class First : public UNNotificationServiceExtension {};
class Second : public UNNotificationServiceExtension {};

std::shared_ptr<UNNotificationServiceExtension> makeFirst() {
  return std::make_shared<First>();
}
std::shared_ptr<UNNotificationServiceExtension> makeSecond() {
  return std::make_shared<Second>();
}

constexpr RuntimeClass kFirst{"_TtC4Test5First", &makeFirst};
constexpr RuntimeClass kSecond{"_TtC4Test6Second", &makeSecond};
constexpr RuntimeClass kThird{"_TtC4Test5Third", &makeFirst};

}  // namespace

QB_RUNTIME_CLASS_LIST_ENTRY(kFirstEntry, kFirst);
QB_RUNTIME_CLASS_LIST_ENTRY(kSecondEntry, kSecond);
QB_RUNTIME_CLASS_LIST_ENTRY(kThirdEntry, kThird);

namespace {

TEST(ClassListSection, HoldsEveryEntryOnceAndNothingElse) {
  std::map<std::string, int> seen;
  for (const RuntimeClass* entry : object_runtime::classList()) {
    ASSERT_NE(entry, nullptr) << "a gap in the class list";
    ASSERT_TRUE(entry == &kFirst || entry == &kSecond || entry == &kThird)
        << "an entry that is no class of ours";
    ++seen[entry->name];
  }
  EXPECT_EQ(object_runtime::classList().size(), 3u);
  EXPECT_EQ(seen, (std::map<std::string, int>{
                      {"_TtC4Test5First", 1}, {"_TtC4Test6Second", 1}, {"_TtC4Test5Third", 1}}));
}

struct Lookup {
  const char* label;
  const char* name;
  const RuntimeClass* found;
};

class ClassListLookup : public testing::TestWithParam<Lookup> {};

TEST_P(ClassListLookup, FindsAClassByItsRuntimeName) {
  EXPECT_EQ(object_runtime::lookUpClass(GetParam().name), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Names,
                         ClassListLookup,
                         testing::Values(Lookup{"First", "_TtC4Test5First", &kFirst},
                                         Lookup{"Second", "_TtC4Test6Second", &kSecond},
                                         Lookup{"Third", "_TtC4Test5Third", &kThird},
                                         Lookup{"UnlistedClass", "_TtC4Test6Fourth", nullptr},
                                         Lookup{"EmptyName", "", nullptr}),
                         [](const testing::TestParamInfo<Lookup>& info) {
                           return std::string(info.param.label);
                         });

TEST(ClassListSection, MakesInstancesOfTheListedClass) {
  auto instance = object_runtime::lookUpClass("_TtC4Test6Second")->makeInstance();
  EXPECT_NE(std::dynamic_pointer_cast<Second>(instance), nullptr);
}

}  // namespace
