// A numpy memory handler that keeps the blocks of freed result arrays for the next results.
#include "output_memory.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tessavon_bindings {

namespace {

// Every block starts with a header holding its size, so that a block goes back to the list
// of its size whatever size numpy reports when it frees it. The header keeps the data on
// 64-byte boundaries.
constexpr std::size_t header = 64;

// Freed blocks by size, newest last, up to `budget` bytes in all; beyond that they go back
// to the system.
struct BlockCache {
  std::mutex mutex;
  std::unordered_map<std::size_t, std::vector<void *>> blocks;
  std::size_t cached = 0;
  static constexpr std::size_t budget = std::size_t(64) << 20;
};

// Never destroyed: arrays can outlive every static object, up to the end of the process.
BlockCache &cache() {
  static BlockCache *c = new BlockCache;
  return *c;
}

std::size_t &size_of(void *base) { return *static_cast<std::size_t *>(base); }

void *block_malloc(void *, std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  auto &c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.blocks.find(size);
    if (it != c.blocks.end() && !it->second.empty()) {
      void *base = it->second.back();
      it->second.pop_back();
      c.cached -= size;
      return static_cast<char *>(base) + header;
    }
  }
  if (size > std::numeric_limits<std::size_t>::max() - header) return nullptr;
  void *base = std::aligned_alloc(header, (size + header + header - 1) / header * header);
  if (base == nullptr) return nullptr;
  size_of(base) = size;
  return static_cast<char *>(base) + header;
}

void block_free(void *, void *p, std::size_t) {
  if (p == nullptr) return;
  void *base = static_cast<char *>(p) - header;
  const std::size_t size = size_of(base);
  auto &c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.cached + size <= BlockCache::budget) {
      try {
        c.blocks[size].push_back(base);
        c.cached += size;
        return;
      } catch (...) {
        // No room to remember it: give it back instead.
      }
    }
  }
  std::free(base);
}

void *block_calloc(void *ctx, std::size_t n, std::size_t elsize) {
  if (elsize != 0 && n > std::numeric_limits<std::size_t>::max() / elsize) return nullptr;
  void *p = block_malloc(ctx, n * elsize);
  if (p != nullptr) std::memset(p, 0, n * elsize);
  return p;
}

// As realloc: on failure the old block stays valid.
void *block_realloc(void *ctx, void *p, std::size_t size) {
  if (p == nullptr) return block_malloc(ctx, size);
  void *q = block_malloc(ctx, size);
  if (q == nullptr) return nullptr;
  const std::size_t old = size_of(static_cast<char *>(p) - header);
  std::memcpy(q, p, std::min(old, std::max<std::size_t>(size, 1)));
  block_free(ctx, p, old);
  return q;
}

PyDataMem_Handler handler = {
    "tessavon_output_blocks", 1, {nullptr, block_malloc, block_calloc, block_realloc, block_free}};

// The handler as numpy wants it; every array made under it keeps a reference.
PyObject *handler_capsule() {
  static PyObject *capsule = PyCapsule_New(&handler, "mem_handler", nullptr);
  if (capsule == nullptr) throw pybind11::error_already_set();
  return capsule;
}

}  // namespace

void init_output_memory() {
  if (_import_array() < 0) throw pybind11::error_already_set();
  handler_capsule();
}

OutputMemoryScope::OutputMemoryScope() : previous_(PyDataMem_SetHandler(handler_capsule())) {
  if (previous_ == nullptr) throw pybind11::error_already_set();
}

OutputMemoryScope::~OutputMemoryScope() {
  PyObject *ours = PyDataMem_SetHandler(previous_);
  if (ours == nullptr) PyErr_Clear();
  Py_XDECREF(ours);
  Py_DECREF(previous_);
}

}  // namespace tessavon_bindings
