// Reading a file that a repository or a home holds, where someone else may
// have planted the entry: a final link is refused (ELOOP), the open never
// waits (a FIFO or a device in a file's place would block a plain open past
// every signal, since zv's handlers restart the call), anything but a
// regular file is refused, and the bytes read are capped.
#pragma once

#include <cstddef>
#include <string>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::fsutil {

// "not a regular file": a folder, FIFO, device or socket where a file is
// expected.
const Error& ErrNotRegular();
// "file too large": the file holds more than the reader's limit.
const Error& ErrTooLarge();

// Opens path for reading as above. The descriptor blocks as usual once
// open. Failures are path errors ("open", "stat"); a non-regular entry is
// one wrapping ErrNotRegular.
Result<File> OpenRegularNoFollow(const std::string& path);
// The bytes of such a file, refused whole when it holds more than limit:
// a path error ("read") wrapping ErrTooLarge.
Result<std::string> ReadRegularNoFollow(const std::string& path, size_t limit);
// Whether err is one of the refusals above that mean "no file a reader may
// take here": a final link, a non-regular entry.
bool IsRefusedEntry(const Error& err);

}  // namespace zv::fsutil
