/*
 * Gives a disk pointer's two numbers as a pair or as debug text; the pair is refused through
 * fatal() unless is_blob() holds.
 */
#include "vesk/disk_pointer.hpp"

#include "lib.hpp"

namespace vesk {

std::pair<LogOffset, Lsn> DiskPointer::blob() const {
  if (!is_blob()) fatal("blob called on Internal disk pointer");
  return {offset_, blob_pointer_};
}

std::string DiskPointer::debug() const {
  if (is_inline()) return "Inline(" + std::to_string(offset_) + ")";
  return "Blob(" + std::to_string(offset_) + ", " + std::to_string(blob_pointer_) + ")";
}

}  // namespace vesk
