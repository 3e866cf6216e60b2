// The add-in's byte streams: one small family on the stream interface,
// owned and deleted like ordinary objects (AddRef and Release do nothing).
// Streams chain: a delegating stream forwards to the stream it holds, so a
// reply can be read through a gzip decoder, or read by one parser while the
// same bytes are copied into a document.
#pragma once

#include "olestorage.h"
#include "wininet.h"
#include "wintypes.h"

#include <zlib.h>

#include <chrono>
#include <string>

// The moment by which a request and the reading of its reply must be done.
using HttpDeadline = std::chrono::steady_clock::time_point;
inline constexpr HttpDeadline kNoDeadline = HttpDeadline::max();

// Results of a read that a limit ended (the data is incomplete then).
inline const HRESULT kStreamTooLarge = HRESULT_FROM_WIN32(223);  // ERROR_FILE_TOO_LARGE
inline const HRESULT kStreamTimedOut = HRESULT_FROM_WIN32(ERROR_INTERNET_TIMEOUT);

// Answers every operation with E_NOTIMPL; each stream overrides what it does.
class StubStream : public IStream {
 public:
  StubStream() = default;
  StubStream(const StubStream&) = delete;
  StubStream& operator=(const StubStream&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 0; }
  STDMETHODIMP_(ULONG) Release() override { return 0; }
  STDMETHODIMP Read(void* data, ULONG count, ULONG* read) override;
  STDMETHODIMP Write(const void* data, ULONG count, ULONG* written) override;
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override;
  STDMETHODIMP SetSize(ULARGE_INTEGER size) override;
  STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
  STDMETHODIMP Commit(DWORD flags) override;
  STDMETHODIMP Revert() override;
  STDMETHODIMP LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override;
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override;
  STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override;
  STDMETHODIMP Clone(IStream** clone) override;
  virtual ~StubStream() = default;
};

// Forwards Read, Write and Commit to the stream it holds (not Seek).
class StubDelegateStream : public StubStream {
 public:
  StubDelegateStream(IStream* delegate, bool ownsDelegate);
  ~StubDelegateStream() override;

  STDMETHODIMP Read(void* data, ULONG count, ULONG* read) override;
  STDMETHODIMP Write(const void* data, ULONG count, ULONG* written) override;
  STDMETHODIMP Commit(DWORD flags) override;
  IStream* delegate() const { return delegate_; }

 protected:
  IStream* delegate_;
  bool ownsDelegate_;
};

// Gzip-decoded bytes of the delegate. Only gzip-wrapped data is accepted.
// A Read that returns S_OK with 0 bytes marks the end of the data.
class GZipReadStream : public StubDelegateStream {
 public:
  explicit GZipReadStream(IStream* delegate);
  GZipReadStream(IStream* delegate, bool ownsDelegate);
  ~GZipReadStream() override;

  STDMETHODIMP Read(void* data, ULONG count, ULONG* read) override;

 private:
  HRESULT FillBuffer();

  static constexpr ULONG kBufferSize = 16384;
  BYTE buffer_[kBufferSize];
  ULONG held_ = 0;
  ULONG consumed_ = 0;
  z_stream zstream_;
  bool initialised_ = false;
  bool outputPending_ = false;
};

// Gzip-compresses what is written into the delegate; Commit finishes the gzip
// data. Before Commit every write to the delegate is exactly 16384 bytes.
class GZipWriteStream : public StubDelegateStream {
 public:
  explicit GZipWriteStream(IStream* delegate);
  ~GZipWriteStream() override;

  STDMETHODIMP Write(const void* data, ULONG count, ULONG* written) override;
  STDMETHODIMP Commit(DWORD flags) override;

 private:
  HRESULT CompressPiece(const BYTE* data, ULONG count, ULONG* taken);
  HRESULT WriteOut(ULONG count);

  static constexpr ULONG kBufferSize = 16384;
  static constexpr ULONG kPieceSize = 8192;
  BYTE buffer_[kBufferSize];
  ULONG waiting_ = 0;
  ULONG total_ = 0;
  z_stream zstream_;
  bool initialised_ = false;
};

// Owns one handle of the Internet layer; closes it when destroyed or reset.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
  ~InternetHandle() { Reset(); }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;

  void Reset(HINTERNET handle = nullptr);
  HINTERNET Get() const { return handle_; }
  HINTERNET Release();
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// The body of a reply; owns the request and its connection.
class HInternetReadStream : public StubStream {
 public:
  HInternetReadStream(HINTERNET connection, HINTERNET request);
  ~HInternetReadStream() override;

  STDMETHODIMP Read(void* data, ULONG count, ULONG* read) override;
  // The request whose reply this is (its headers stay readable).
  HINTERNET request() const { return request_.Get(); }
  // From now on no read waits past the deadline: each is given the time
  // left as its receive time-out, and once it has passed Read fails with
  // kStreamTimedOut.
  void SetDeadline(HttpDeadline deadline);

 private:
  InternetHandle connection_;
  InternetHandle request_;
  HttpDeadline deadline_ = kNoDeadline;
  DWORD receiveTimeout_ = 0;  // the request's own, before the deadline
};

// Hands on the delegate's bytes up to a limit and until a deadline. A read
// that would pass the limit fails with kStreamTooLarge, one at or after the
// deadline with kStreamTimedOut; the reader then holds an incomplete copy
// and must drop it. Neither counts as the end of the data.
class BoundedReadStream : public StubDelegateStream {
 public:
  BoundedReadStream(IStream* delegate, unsigned long long maxBytes, HttpDeadline deadline);
  STDMETHODIMP Read(void* data, ULONG count, ULONG* read) override;

  bool TooLarge() const { return tooLarge_; }
  bool TimedOut() const { return timedOut_; }
  unsigned long long bytes() const { return bytes_; }

 private:
  unsigned long long maxBytes_;
  HttpDeadline deadline_;
  unsigned long long bytes_ = 0;
  bool tooLarge_ = false;
  bool timedOut_ = false;
};

// Reads bytes that the caller keeps alive.
class ByteArrayReadStream : public StubStream {
 public:
  ByteArrayReadStream(const void* data, ULONG length);
  STDMETHODIMP Read(void* data, ULONG count, ULONG* read) override;

 private:
  const BYTE* data_;
  ULONG remaining_;
};

// Collects what is written; the owner takes the bytes afterwards.
class ByteArrayWriteStream : public StubStream {
 public:
  ByteArrayWriteStream() = default;
  STDMETHODIMP Write(const void* data, ULONG count, ULONG* written) override;
  const std::string& GetBytes() const { return bytes_; }
  std::string TakeBytes();

 private:
  std::string bytes_;
};

namespace calendar_tidelink_addin {

// Hands a reader exactly the delegate's bytes and writes the same bytes into
// a document's stream as they pass, so one download feeds both.
class DomBuilderReadStream : public StubDelegateStream {
 public:
  DomBuilderReadStream(IStream* delegate, IStream* domBuilderStream);
  ~DomBuilderReadStream() override;

  STDMETHODIMP Read(void* data, ULONG count, ULONG* read) override;
  ULONG GetBytesRead() const { return bytesRead_; }

 private:
  IStream* domBuilder_;
  ULONG bytesRead_ = 0;
};

}  // namespace calendar_tidelink_addin
