// Files and directories of the data directory: directory creation with its
// parents, bounded whole-file reads, and durable whole-file writes (write a
// temporary file in the same directory, sync it, rename it into place, sync
// the directory). Error texts name the operation and the path, then the
// system's cause: "open /x/y: no such file or directory".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kestro::fs {

// The text of a system error number as peers of this system print it: the
// C library's text with its first letter lower-cased ("no such file or
// directory"), unless the text opens with an acronym.
std::string ErrnoText(int err);

// "<op> <path>: <cause>", carrying the system error code.
Error PathError(std::string_view op, std::string_view path, int err);

// Creates `path` and any missing parents with `mode` (less the umask).
// Directories that exist are left as they are; success when `path` is
// already a directory, "mkdir <path>: not a directory" when it is
// something else.
Error MkdirAll(const std::string& path, mode_t mode);

// Reads the whole file. A file longer than `limit` bytes is refused with
// "read <path>: file is larger than <limit> bytes".
Result<std::string> ReadFile(const std::string& path, size_t limit);

// Replaces dir/name with `data`: writes a temporary file in `dir` (name +
// ".tmp", or with `unique_tmp` a fresh name + ".tmp" + a random number,
// created exclusively, for writers that may run at the same time), syncs
// it, renames it over dir/name and syncs `dir`. A new temporary file gets
// `mode` (less the umask). On failure before the rename the temporary file
// is removed. The error is given back; callers that write caches may
// ignore it.
Error WriteFileAtomic(const std::string& dir, const std::string& name, std::string_view data,
                      mode_t mode, bool unique_tmp = false);

}  // namespace kestro::fs
