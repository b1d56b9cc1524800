#pragma once
// Memory for the state of the zlib and bzip2 coders. The engine sets up a
// coder for every compressed block and ends it after the block; a value of
// many small blocks would otherwise take and give back the coder's state
// (hundreds of kilobytes to megabytes) once per block, which costs more than
// the block: fresh memory is faulted in page by page, and large blocks are
// mapped and unmapped. Each thread keeps the blocks its coders gave back
// (a few, up to a limit) and hands them out again for requests of the same
// size.

#include <cstddef>

namespace valdrin {

// Size bytes, all zero when Zero is set (as calloc gives them), otherwise of
// any content (as malloc gives them); nullptr when none can be had.
void* CodecAllocate(size_t Size, bool Zero);

// Gives back a block from CodecAllocate (nullptr is ignored).
void CodecFree(void* Block);

}  // namespace valdrin
