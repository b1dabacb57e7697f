#ifndef INTERNAL_PLATFORM_SEALED_FILE_H_
#define INTERNAL_PLATFORM_SEALED_FILE_H_

// A sealed memory file: bytes written once, which the kernel sends by page reference.

#include <cstdint>
#include <expected>
#include <string_view>

#include "internal/platform/http.h"
#include "tessel/error.h"

namespace platform {

// SealedFile is a copy of some byte strings, one after another, in an anonymous memory
// file. Once sealed, nothing can write, grow or shrink it any more: an answer sends a
// body from it with sendfile, which hands the kernel references to the file's pages
// instead of a copy of the bytes, and the seals make sure that those pages never change
// under a send. The file is never mapped; only the kernel reads it.
class SealedFile {
 public:
  // A default SealedFile has no file.
  SealedFile() = default;
  // Create makes an empty file, open for appending; name shows among the process's
  // descriptors.
  static std::expected<SealedFile, tessel::Error> Create(const char* name);

  SealedFile(SealedFile&& other) noexcept : fd(other.fd), size(other.size) { other.fd = -1; }
  SealedFile& operator=(SealedFile&& other) noexcept;
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;
  ~SealedFile();

  // Append copies p to the end of the file and returns where it is there.
  std::expected<FileRange, tessel::Error> Append(std::string_view p);
  // Seal makes the file unchangeable. The ranges that Append returned are valid for as
  // long as the SealedFile lives.
  tessel::Error Seal();

  std::uint64_t Size() const { return size; }

 private:
  int fd = -1;
  std::uint64_t size = 0;
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_SEALED_FILE_H_
