// Where temporary files go: $TMPDIR when it is set and not empty, otherwise
// /tmp, without trailing slashes. The one reader of $TMPDIR for every layer.
// Reads the environment on each call; safe on any thread that does not
// change the environment at the same time.
#pragma once

#include <string>

namespace posix {

std::string temporaryFolder();

}  // namespace posix
