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
  // name shows among the process's descriptors once the file exists: it is made by the
  // first Append, so that nothing is made while nothing is kept.
  explicit SealedFile(const char* fileName) : name(fileName) {}

  SealedFile(SealedFile&& other) noexcept
      : name(other.name), fd(other.fd), size(other.size), sealed(other.sealed) {
    other.fd = -1;
  }
  SealedFile& operator=(SealedFile&&) = delete;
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
  const char* name;
  int fd = -1;
  std::uint64_t size = 0;
  bool sealed = false;
};

}  // namespace platform

#endif  // INTERNAL_PLATFORM_SEALED_FILE_H_
