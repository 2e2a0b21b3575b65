#include <malloc.h>

#include "cli/entry.h"

namespace {

// Blocks this large or larger get pages of their own, handed back to the system when freed. By
// default glibc raises that threshold after each such block is freed (up to 32 MiB): the chunks
// of a long agent reply and their copies then land in the heaps among small long-lived objects,
// which pin the pages around them, and the server kept hundreds of megabytes after the replies'
// sessions were deleted that malloc_trim could not return. Fixing it costs a page mapping per
// large block.
constexpr int kOwnPagesFromBytes = 128 * 1024;

} // namespace

int main(int argc, char** argv) {
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
  return cli::exit_status(cli::main(argc, argv));
}
