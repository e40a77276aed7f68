// The program's replaceable operator new and delete, in every form: thin wrappers over malloc and
// free (aligned_alloc for over-aligned types) that count each block in our allocation accounting.
// Linked into the exporter only, as the object library `alloc_stats`.
//
// Sizes are the allocator's usable size of the block, so that a free counts exactly what its
// allocation counted, whatever size a sized delete is given.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "metrics/collectors.h"

namespace {

// Null when memory runs out.
void* allocate(std::size_t bytes) noexcept {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr) metrics::note_allocation(::malloc_usable_size(block));
  return block;
}

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) noexcept {
  auto align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  // aligned_alloc wants a size that is a multiple of the alignment.
  std::size_t rounded = bytes == 0 ? align : (bytes + align - 1) / align * align;
  if (rounded < bytes) return nullptr;
  void* block = std::aligned_alloc(align, rounded);
  if (block != nullptr) metrics::note_allocation(::malloc_usable_size(block));
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  metrics::note_free(::malloc_usable_size(block));
  std::free(block);
}

// The throwing forms: call the new-handler until it gives up, then throw.
template <typename Allocate>
void* allocate_or_throw(Allocate try_allocate) {
  for (;;) {
    if (void* block = try_allocate()) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The nothrow forms: the throwing ones with the exception turned into null, as a new-handler
// may throw.
template <typename Allocate>
void* allocate_or_null(Allocate try_allocate) noexcept {
  try {
    return allocate_or_throw(try_allocate);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t bytes) {
  return allocate_or_throw([=] { return allocate(bytes); });
}
void* operator new[](std::size_t bytes) {
  return allocate_or_throw([=] { return allocate(bytes); });
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocate_or_throw([=] { return allocate_aligned(bytes, alignment); });
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return allocate_or_throw([=] { return allocate_aligned(bytes, alignment); });
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate_or_null([=] { return allocate(bytes); });
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocate_or_null([=] { return allocate(bytes); });
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null([=] { return allocate_aligned(bytes, alignment); });
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocate_or_null([=] { return allocate_aligned(bytes, alignment); });
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release(block);
}
