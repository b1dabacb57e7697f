/*
 * Gathers byte strings in one memfd, made by the first append, and seals it so that the ranges
 * handed out keep their bytes.
 */
#include "internal/platform/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/platform/text.h"

namespace platform {

namespace {

tessel::Error systemError(std::string_view what) {
  return tessel::Error::New("sealed file: " + std::string(what) + ": " + sysMessage(errno));
}

}  // namespace

std::expected<FileRange, tessel::Error> SealedFile::Append(std::string_view p) {
  if (sealed) return std::unexpected(tessel::Error::New("sealed file: append after sealing"));
  if (fd < 0) {
    fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return std::unexpected(systemError("create"));
  }
  // Taken before the loop changes size and p: after a first append of 10 bytes, one of 5 gets
  // offset 10 and length 5.
  const FileRange at{fd, size, p.size()};
  while (!p.empty()) {
    const ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write"));
    }
    p.remove_prefix(static_cast<std::size_t>(n));
    // Advances with each partial write, so size still matches the descriptor's write position when
    // a later write fails.
    size += static_cast<std::uint64_t>(n);
  }
  return at;
}

tessel::Error SealedFile::Seal() {
  sealed = true;
  // With nothing appended there is no file to seal, but later appends are refused all the same.
  if (fd < 0) return {};
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return systemError("seal");
  }
  return {};
}

SealedFile::~SealedFile() {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
