#include "platform/ObjectRuntime.h"

#include <cstring>

// Bounds of the class list, provided by the linker when any object defines
// the section; weak, so that a program without classes links too.
extern "C" {
[[gnu::weak]] extern const RuntimeClass* const __start_qb_classlist[];
[[gnu::weak]] extern const RuntimeClass* const __stop_qb_classlist[];
}

namespace object_runtime {

std::span<const RuntimeClass* const> classList() {
  if (!__start_qb_classlist || !__stop_qb_classlist)
    return {};
  return {__start_qb_classlist, __stop_qb_classlist};
}

const RuntimeClass* lookUpClass(std::string_view runtimeName) {
  for (const RuntimeClass* runtimeClass : classList()) {
    if (runtimeClass && runtimeClass->name && runtimeName == runtimeClass->name)
      return runtimeClass;
  }
  return nullptr;
}

std::string runtimeClassName(std::string_view qualifiedName) {
  auto dot = qualifiedName.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == qualifiedName.size() ||
      qualifiedName.find('.', dot + 1) != std::string_view::npos)
    return {};
  auto module = qualifiedName.substr(0, dot);
  auto name = qualifiedName.substr(dot + 1);
  return "_TtC" + std::to_string(module.size()) + std::string(module) +
         std::to_string(name.size()) + std::string(name);
}

}  // namespace object_runtime
