#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/UNNotificationServiceExtension.h"

namespace {

std::shared_ptr<UNMutableNotificationContent> sampleContent() {
  auto content = std::make_shared<UNMutableNotificationContent>();
  content->setTitle("Title");
  content->setBody("Body");
  content->setBadge(4);
  content->setUserInfo({{"k", "v"}});
  return content;
}

TEST(NotificationContent, MutableCopiesAreSeparateObjects) {
  auto original = sampleContent();
  auto first = std::dynamic_pointer_cast<UNMutableNotificationContent>(original->mutableCopy());
  auto second = std::dynamic_pointer_cast<UNMutableNotificationContent>(original->mutableCopy());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  first->setAttachments({std::make_shared<UNNotificationAttachment>(
      "", URL::fileURLWithPath("/x.jpg"), "public.jpeg", "image/jpeg", 1)});
  first->setTitle("changed");
  EXPECT_TRUE(second->attachments().empty());
  EXPECT_TRUE(original->attachments().empty());
  EXPECT_EQ(second->title(), "Title");
  EXPECT_EQ(second->badge(), 4);
  EXPECT_EQ(second->userInfo(), original->userInfo());
}

TEST(NotificationContent, CopyIsNotMutable) {
  EXPECT_EQ(std::dynamic_pointer_cast<UNMutableNotificationContent>(sampleContent()->copy()),
            nullptr);
}

TEST(ContentHandlerForRequest, AcceptsOnlyTheFirstContentAcrossThreads) {
  std::atomic<int> accepted{0};
  std::shared_ptr<UNNotificationContent> shown;
  auto handler = makeContentHandlerForRequest("r1", [&](std::shared_ptr<UNNotificationContent> c) {
    ++accepted;
    shown = c;
  });
  auto content = sampleContent();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { handler(content); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(accepted.load(), 1);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown, content) << "the platform keeps its own copy of what it shows";
  content->setTitle("changed after delivery");
  EXPECT_EQ(shown->title(), "Title");
}

}  // namespace
