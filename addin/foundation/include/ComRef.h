// A counted reference to a COM interface, released when the holder goes away.
#pragma once

#include <utility>

namespace calendar_tidelink_addin {

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p, bool addRef = true) : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  ComRef(const ComRef& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComRef() { Reset(); }

  void Reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  // For out-parameters: releases what is held first.
  T** Out() {
    Reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace calendar_tidelink_addin
