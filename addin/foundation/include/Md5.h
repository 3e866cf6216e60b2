// MD5 digest (RFC 1321). Names the add-in's per-user data files.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context;

// The four operations a context is driven through.
struct Md5Operations {
  void (*start)(Md5Context* ctx);
  void (*add)(Md5Context* ctx, const void* bytes, size_t length);
  void (*finish)(Md5Context* ctx, uint8_t digest[16]);
  void (*digest)(const void* bytes, size_t length, uint8_t digest[16]);
};

struct Md5Context {
  uint32_t state[4];
  uint64_t count;  // bytes fed so far
  uint8_t block[64];
  const Md5Operations* ops;

  Md5Context();
  void Start() { ops->start(this); }
  void Add(const void* bytes, size_t length) { ops->add(this, bytes, length); }
  void Finish(uint8_t digest[16]) { ops->finish(this, digest); }
};

// The digest of a whole buffer in one call.
void Md5Digest(const void* bytes, size_t length, uint8_t digest[16]);
