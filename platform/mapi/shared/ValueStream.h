// A property's value as a stream: how the message store (an attachment's
// data) and the item images (any binary or string property) hand out
// OpenProperty(..., IID_IStream). Buffer is the byte container of the caller's
// values (std::string in the store, a byte vector in an image), so that a
// value is neither converted nor copied whole on its way in or out.
//
// A reading stream reads the value where it lies: the pointer it is given
// (an alias into the record or model that holds the value) keeps that alive
// and unchanged while the stream lives. A stream over its own bytes starts
// with the bytes it is given; a writable one hands them to its sink when it
// is let go (moved) and when it is committed (copied), only when they
// changed. The sink's captures live as long as the stream: an object that
// must outlive the stream is held there.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "comimpl.h"
#include "mapicode.h"
#include "olestorage.h"

namespace pwmapi {

template <class Buffer>
class ValueStream final : public ComObject<IStream, IID_IStream, IID_ISequentialStream> {
 public:
  using Sink = std::function<void(Buffer&&)>;

  // Reads `value` where it lies.
  explicit ValueStream(std::shared_ptr<const Buffer> value) : shared_(std::move(value)) {}
  // Works on its own bytes; writable (up to `limit` bytes) when it has a sink.
  ValueStream(Buffer initial, bool writable, Sink sink, ULONGLONG limit)
      : own_(std::move(initial)), size_(own_.size()), writable_(writable), sink_(std::move(sink)), limit_(limit) {}
  ~ValueStream() override {
    if (dirty_ && sink_) {  // changes count even without an explicit Commit
      try {
        Materialise();
      } catch (const std::bad_alloc&) {
        return;
      }
      sink_(std::move(own_));
    }
  }

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    const Buffer& d = Data();
    if (pos_ >= Size()) return S_OK;
    ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(cb, Size() - pos_));
    // What lies beyond the held bytes was sized but never written: zeros.
    ULONG held = pos_ >= d.size() ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(n, d.size() - pos_));
    if (held) std::memcpy(pv, d.data() + pos_, held);
    if (n > held) std::memset(static_cast<BYTE*>(pv) + held, 0, n - held);
    pos_ += n;
    if (read) *read = n;
    return S_OK;
  }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!writable_) return STG_E_ACCESSDENIED;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    ULONGLONG end = pos_ + cb;
    if (end > limit_) return STG_E_MEDIUMFULL;
    try {
      const auto* p = static_cast<const typename Buffer::value_type*>(pv);
      // A gap left by a seek past the held bytes is zeros.
      if (pos_ > own_.size()) own_.resize(static_cast<size_t>(pos_));
      if (pos_ == own_.size()) {
        // Written in order, as a copy writes: appended, never zero-filled first.
        own_.insert(own_.end(), p, p + cb);
      } else {
        if (end > own_.size()) own_.resize(static_cast<size_t>(end));
        if (cb) std::memcpy(own_.data() + pos_, pv, cb);
      }
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    pos_ = end;
    size_ = std::max<ULONGLONG>(size_, end);
    dirty_ = true;
    if (written) *written = cb;
    return S_OK;
  }
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                    : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_)
                    : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(Size())
                                                : -1;
    if (base < 0 || base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<ULONGLONG>(base + move.QuadPart);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER cb) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    if (cb.QuadPart > limit_) return STG_E_MEDIUMFULL;
    try {
      // Growing only takes the room: the new bytes read as zeros, and a
      // copy that sizes the stream first and then writes it in order
      // (CopyTo, an attachment's data) never clears a block it fills anyway.
      if (cb.QuadPart < own_.size())
        own_.resize(static_cast<size_t>(cb.QuadPart));
      else
        own_.reserve(static_cast<size_t>(cb.QuadPart));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    size_ = cb.QuadPart;
    dirty_ = true;
    return S_OK;
  }
  STDMETHODIMP CopyTo(IStream* dst, ULARGE_INTEGER cb, ULARGE_INTEGER* pRead, ULARGE_INTEGER* pWritten) override {
    if (!dst) return STG_E_INVALIDPOINTER;
    try {
      Materialise();
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    const Buffer& d = Data();
    ULONGLONG n = pos_ >= d.size() ? 0 : std::min<ULONGLONG>(cb.QuadPart, d.size() - pos_);
    ULONG put = 0;
    HRESULT hr = n ? dst->Write(d.data() + pos_, static_cast<ULONG>(n), &put) : S_OK;
    pos_ += n;
    if (pRead) pRead->QuadPart = n;
    if (pWritten) pWritten->QuadPart = put;
    return hr;
  }
  STDMETHODIMP Commit(DWORD) override {
    if (dirty_ && sink_) {
      try {
        Materialise();
        sink_(Buffer(own_));
      } catch (const std::bad_alloc&) {
        return STG_E_MEDIUMFULL;
      }
    }
    dirty_ = false;
    return S_OK;
  }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* st, DWORD) override {
    if (!st) return STG_E_INVALIDPOINTER;
    std::memset(st, 0, sizeof(*st));
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = Size();
    return S_OK;
  }
  STDMETHODIMP Clone(IStream**) override { return MAPI_E_NO_SUPPORT; }

 private:
  const Buffer& Data() const { return shared_ ? *shared_ : own_; }
  ULONGLONG Size() const { return shared_ ? shared_->size() : size_; }
  // The zeros of a size set beyond the held bytes, made real before the
  // bytes are handed on.
  void Materialise() {
    if (!shared_ && own_.size() < size_) own_.resize(static_cast<size_t>(size_));
  }

  std::shared_ptr<const Buffer> shared_;
  Buffer own_;
  ULONGLONG size_ = 0;  // of own_, with the zeros beyond its held bytes
  bool writable_ = false;
  bool dirty_ = false;
  ULONGLONG pos_ = 0;
  Sink sink_;
  ULONGLONG limit_ = 0;
};

}  // namespace pwmapi
