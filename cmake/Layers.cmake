# Layers as include roots. Every layer compiles against a folder of its own in
# the build tree that holds links to the headers it may include and to no
# others, always as "layer/File.h". An include in the wrong direction then
# fails to compile: "device/Report.h: No such file or directory".
#
# qb_include_root(<root> <entry>...) makes the root. An entry is a header
# ("platform/Log.h"), a whole folder ("device/": the headers in it and its subfolders, as they are when
# CMake runs, and again whenever a header is added or removed), or another
# root ("@system").
#
# qb_layer(<target> <root> [PUBLIC]) compiles <target> against <root>; with
# PUBLIC, the targets that link it compile against it too. A target compiles
# against the public roots of everything it links and of what those link
# PUBLIC in turn, so a link that would hand on a root that is no part of the
# target's own face is PRIVATE. tests/layers/ compiles its probes with each
# target's real command, roots from links included.
#
# docs/architecture.md lists the roots and why each holds what it holds.

set(QB_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

function(qb_include_root name)
  set(root ${QB_INCLUDE_ROOTS}/${name})
  set(headers)
  foreach(entry IN LISTS ARGN)
    if(entry MATCHES "^@(.+)$")
      get_property(inherited GLOBAL PROPERTY QB_ROOT_HEADERS_${CMAKE_MATCH_1})
      if(NOT DEFINED inherited)
        message(FATAL_ERROR "qb_include_root(${name}): no root ${CMAKE_MATCH_1} yet")
      endif()
      list(APPEND headers ${inherited})
    elseif(entry MATCHES "/$")
      file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
           ${PROJECT_SOURCE_DIR}/${entry}*.h)
      list(APPEND headers ${found})
    else()
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${entry})
        message(FATAL_ERROR "qb_include_root(${name}): no header ${entry}")
      endif()
      list(APPEND headers ${entry})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES headers)
  # Made afresh, so that a header taken out of a layer is gone from its root.
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS headers)
    get_filename_component(folder ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${root})
  set_property(GLOBAL PROPERTY QB_ROOT_HEADERS_${name} ${headers})
endfunction()

function(qb_layer target root)
  if(NOT EXISTS ${QB_INCLUDE_ROOTS}/${root})
    message(FATAL_ERROR "qb_layer(${target}): no include root ${root}")
  endif()
  if(ARGV2 STREQUAL "PUBLIC")
    target_include_directories(${target} PUBLIC ${QB_INCLUDE_ROOTS}/${root})
  else()
    target_include_directories(${target} PRIVATE ${QB_INCLUDE_ROOTS}/${root})
  endif()
endfunction()

# The roots of this system's layers, from the bottom up.
#
# The POSIX pieces below every layer that runs processes or holds files:
# descriptors, the temporary folder, the clocks, child processes.
qb_include_root(posix posix/)
# The content model: what a notification shows, as both ends hold it.
qb_include_root(content content/)
# The log and the running program's own facts: the log library's face (the
# device core takes it whole; the surface names the log alone).
qb_include_root(base platform/Log.h platform/ProcessInfo.h)
# The line protocol between the device side and the extension.
qb_include_root(protocol @content protocol/)
# The platform surface: what the system compiles against.
qb_include_root(surface
  @content platform/Log.h platform/ObjectRuntime.h platform/NSFileManager.h
  platform/NSURLSession.h platform/OnceCallback.h platform/UNNotificationServiceExtension.h)
# The system: the service, the payload reader, the retrieval.
qb_include_root(system @surface service/ payload/ retrieval/)
# The platform's own implementation: the surface and the extension runtime
# (entry point, object runtime, bundle configuration, log, downloads).
qb_include_root(platform @content platform/ protocol/ posix/)
# The device core: the protocol, the content model, the log and the bundle
# reader, nothing that loads or checks media.
qb_include_root(device @protocol @base @posix platform/BundleConfiguration.h device/)
# notification-host's command line.
qb_include_root(host @device host/)
# The push server's provider endpoint: HTTP/2, TLS and provider tokens, none
# of the device core.
qb_include_root(apns @posix server/apns/)
# The push server (notification-host-serve): the device core and server/.
# A new front end on the device core is one more such root: @device and its
# own folder (docs/architecture.md).
qb_include_root(server @device server/)
