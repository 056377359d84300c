// The object runtime's class list: how the platform finds an extension's
// principal class by name without any of the extension's code running first.
//
// A class is listed by a constant pointer to a constant RuntimeClass placed in
// the "qb_classlist" section (use QB_RUNTIME_CLASS_LIST_ENTRY); the linker
// gathers the section, and the runtime reads it as an array. Nothing is
// registered at start-up. Reading the list is safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

class UNNotificationServiceExtension;

struct RuntimeClass {
  // The runtime name, e.g. "_TtC23quillobraneNotification19NotificationService".
  const char* name;
  // `alloc` + `init`: a new, initialised instance.
  std::shared_ptr<UNNotificationServiceExtension> (*makeInstance)();
};

// Places a pointer to `runtimeClass` (a constant RuntimeClass with static
// storage) in the class list.
#if defined(__clang__)
// AddressSanitizer pads instrumented globals, which would put gaps into the
// gathered list.
#define QB_CLASS_LIST_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define QB_CLASS_LIST_NO_ASAN
#endif
#define QB_RUNTIME_CLASS_LIST_ENTRY(variable, runtimeClass) \
  __attribute__((used, retain, section("qb_classlist")))    \
  QB_CLASS_LIST_NO_ASAN const RuntimeClass* const variable = &(runtimeClass)

namespace object_runtime {

// Every class in the executable's class list.
std::span<const RuntimeClass* const> classList();

// The class listed under `runtimeName`, or null.
const RuntimeClass* lookUpClass(std::string_view runtimeName);

// The runtime name of a class from its qualified name "Module.Class":
// "_TtC" + length and name of the module + length and name of the class.
// Empty when the name is not of that form.
std::string runtimeClassName(std::string_view qualifiedName);

}  // namespace object_runtime
