// The heap functions that zstd and the launcher call, over the process heap.
#include <windows.h>

extern "C" {

void *malloc(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size ? size : 1); }

void *calloc(size_t count, size_t size) {
  if (size && count > (size_t)-1 / size) return nullptr;
  size_t total = count * size;
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, total ? total : 1);
}

void free(void *block) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

}
