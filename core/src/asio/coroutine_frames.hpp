// Included by the coroutine sources that g++ 12 warns about falsely. When g++ 12 inlines a coroutine's
// frame allocation into its caller it sees asio's aligned allocation of the frame next to the frame's
// class-specific sized delete and reports -Wmismatched-new-delete; both sides are asio's own aligned_new and
// aligned_delete, so the warning is wrong and is silenced for the including file. Nothing else is affected.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
