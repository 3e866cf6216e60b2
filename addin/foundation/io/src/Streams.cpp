/*
 * Stacks small COM streams so that a reply can be pulled through several layers, or a body pushed
 * through one. A Read call travels down the chain of delegates to a WinINet request or a block of
 * memory, and the bytes are inflated, limited or copied into a DOM builder on the way back up. A
 * successful Read with a count of zero means the end of the data. On the writing side, Write
 * compresses into a buffer and passes full buffers down, and Commit must follow the last Write to
 * send the rest and the gzip trailer.
 */
#include "Streams.h"

#include "Logger.h"
#include "winsys.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------- StubStream
STDMETHODIMP StubStream::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IStream || riid == IID_ISequentialStream || riid == IID_IUnknown) {
    // Streams live as long as their owner keeps them: no reference is added.
    *object = static_cast<IStream*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// Derived streams override just the direction they serve; whatever they leave alone keeps
// answering E_NOTIMPL.
STDMETHODIMP StubStream::Read(void*, ULONG, ULONG*) { return E_NOTIMPL; }
STDMETHODIMP StubStream::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }
STDMETHODIMP StubStream::Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) { return E_NOTIMPL; }
STDMETHODIMP StubStream::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }
STDMETHODIMP StubStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) { return E_NOTIMPL; }
STDMETHODIMP StubStream::Commit(DWORD) { return E_NOTIMPL; }
STDMETHODIMP StubStream::Revert() { return E_NOTIMPL; }
STDMETHODIMP StubStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
STDMETHODIMP StubStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
STDMETHODIMP StubStream::Stat(STATSTG*, DWORD) { return E_NOTIMPL; }
STDMETHODIMP StubStream::Clone(IStream**) { return E_NOTIMPL; }

// ---------------------------------------------------------------- StubDelegateStream
StubDelegateStream::StubDelegateStream(IStream* delegate, bool ownsDelegate)
    : delegate_(delegate), ownsDelegate_(ownsDelegate) {}

// A borrowed delegate is left alone and must outlive this stream. A null delegate needs no test,
// because deleting null does nothing.
StubDelegateStream::~StubDelegateStream() {
  // Only streams of this family are owned, so deleting runs their destructor.
  if (ownsDelegate_) delete static_cast<StubStream*>(delegate_);
}

// The delegate's status and count go back unchanged, so a derived class that does not override
// this call adds nothing to it.
STDMETHODIMP StubDelegateStream::Read(void* data, ULONG count, ULONG* read) {
  if (!delegate_) return E_POINTER;
  return delegate_->Read(data, count, read);
}

STDMETHODIMP StubDelegateStream::Write(const void* data, ULONG count, ULONG* written) {
  if (!delegate_) return E_POINTER;
  return delegate_->Write(data, count, written);
}

STDMETHODIMP StubDelegateStream::Commit(DWORD flags) {
  if (!delegate_) return E_POINTER;
  return delegate_->Commit(flags);
}

// ---------------------------------------------------------------- GZipReadStream
GZipReadStream::GZipReadStream(IStream* delegate) : GZipReadStream(delegate, false) {}

// Nothing is allocated here: inflateInit2 waits for the first Read. Zeroed allocator fields tell
// zlib to use its own allocation functions.
GZipReadStream::GZipReadStream(IStream* delegate, bool ownsDelegate) : StubDelegateStream(delegate, ownsDelegate) {
  std::memset(&zstream_, 0, sizeof zstream_);
}

// Zlib state exists here only if reading stopped inside a gzip member. After a complete member
// Read has already freed it and cleared the flag.
GZipReadStream::~GZipReadStream() {
  if (initialised_) inflateEnd(&zstream_);
}

// Overwrites the buffer from its start, so it may be called only when consumed_ has reached held_.
// A failing delegate gives S_FALSE and leaves both counters alone, while the end of the data gives
// S_OK with both at zero.
HRESULT GZipReadStream::FillBuffer() {
  ULONG got = 0;
  if (!delegate_ || delegate_->Read(buffer_, kBufferSize, &got) != S_OK) return S_FALSE;
  held_ = std::min(got, kBufferSize);
  consumed_ = 0;
  return S_OK;
}

// Inflates until the caller's space is full, the gzip member ends or the input runs out. The count
// is stored only on success. A request for zero bytes leaves the loop at once and returns S_OK.
STDMETHODIMP GZipReadStream::Read(void* data, ULONG count, ULONG* read) {
  if (!data && count > 0) return E_POINTER;
  if (!initialised_) {
    std::memset(&zstream_, 0, sizeof zstream_);
    // For zlib, 31 is the largest window, 15, plus 16 to demand a gzip header and trailer.
    if (inflateInit2(&zstream_, 31) != Z_OK) return E_FAIL;  // gzip wrapper only
    initialised_ = true;
  }
  zstream_.next_out = static_cast<Bytef*>(data);
  zstream_.avail_out = count;

  int result = Z_OK;
  for (;;) {
    if (zstream_.avail_out == 0) break;
    // While output is pending, inflate has to run again even without input, so the refill is put
    // off. Asking the delegate first could report the end while decoded bytes were still inside
    // zlib.
    if (consumed_ == held_ && !outputPending_) {
      if (FillBuffer() != S_OK) return S_FALSE;
      if (consumed_ == held_) {
        // The delegate has no more. Gzip data that began and did not reach
        // its trailer was cut off: a failure, never a complete reply.
        if (zstream_.total_in > 0) return E_FAIL;
        break;
      }
    }
    // Input left from the previous Read stays in the buffer, so zlib is pointed at the unused part
    // each time round.
    zstream_.next_in = buffer_ + consumed_;
    zstream_.avail_in = held_ - consumed_;
    result = inflate(&zstream_, Z_SYNC_FLUSH);
    if (result == Z_BUF_ERROR && zstream_.avail_in == 0) {
      // Nothing was pending after all: more input is needed.
      outputPending_ = false;
      result = Z_OK;
      continue;
    }
    if (result != Z_OK && result != Z_STREAM_END) return E_FAIL;
    // With 100 bytes held and 30 left over by inflate, consumed_ becomes 70. Bytes behind a
    // trailer stay in the buffer this way and open the next member.
    consumed_ = held_ - zstream_.avail_in;
    // Inflate may hold output back when the caller's space ran out; the
    // next Read collects it even when no input is left.
    outputPending_ = zstream_.avail_out == 0 && result != Z_STREAM_END;
    if (result == Z_STREAM_END) break;
  }

  // If 4096 bytes were asked for and 1000 remain unused, 3096 are reported. A member's end gives
  // such a short read even when another member follows.
  if (read) *read = count - zstream_.avail_out;
  if (result == Z_STREAM_END) {
    // A further Read starts a new gzip member.
    int ended = inflateEnd(&zstream_);
    initialised_ = false;
    if (ended != Z_OK) return E_FAIL;
  }
  return S_OK;
}

// ---------------------------------------------------------------- GZipWriteStream
GZipWriteStream::GZipWriteStream(IStream* delegate) : StubDelegateStream(delegate, false) {
  std::memset(&zstream_, 0, sizeof zstream_);
}

// Only frees the zlib state. It does not finish the gzip data, so without a Commit the waiting
// bytes and the trailer never reach the delegate.
GZipWriteStream::~GZipWriteStream() {
  if (initialised_) deflateEnd(&zstream_);
}

// Sends the first count bytes of the buffer. waiting_ is cleared only when the delegate took them
// all, so after a failure the buffer still counts as filled.
HRESULT GZipWriteStream::WriteOut(ULONG count) {
  ULONG written = 0;
  if (!delegate_ || delegate_->Write(buffer_, count, &written) != S_OK) return S_FALSE;
  if (written < count) return E_FAIL;
  waiting_ = 0;
  return S_OK;
}

// Adds compressed output behind the bytes already waiting and passes the buffer down each time it
// fills. On success the whole piece has been taken and less than a full buffer waits.
HRESULT GZipWriteStream::CompressPiece(const BYTE* data, ULONG count, ULONG* taken) {
  if (!initialised_) {
    std::memset(&zstream_, 0, sizeof zstream_);
    if (deflateInit2(&zstream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return E_FAIL;
    initialised_ = true;
  }
  // The buffer can be full at this point only after an earlier WriteOut failed. It has to be
  // emptied first, or deflate would get no room for output.
  if (waiting_ == kBufferSize) {
    HRESULT hr = WriteOut(kBufferSize);
    if (hr != S_OK) return hr;
  }
  zstream_.next_in = const_cast<Bytef*>(data);
  zstream_.avail_in = count;
  for (;;) {
    zstream_.next_out = buffer_ + waiting_;
    zstream_.avail_out = kBufferSize - waiting_;
    int result = deflate(&zstream_, Z_SYNC_FLUSH);
    // Z_BUF_ERROR only says no progress was possible; not an error.
    if (result != Z_OK && result != Z_BUF_ERROR) return E_FAIL;
    // Counts compressed bytes, not input. If the buffer held 1000 bytes, 300 were waiting and 200
    // stay free afterwards, 700 - 200 = 500 are added and waiting_ becomes 800.
    total_ += (kBufferSize - waiting_) - zstream_.avail_out;
    // Spare room after the call proves that the sync flush is complete. With no room left zlib may
    // hold more output, so the loop goes on even when all input is used.
    if (zstream_.avail_in == 0 && zstream_.avail_out != 0) {
      waiting_ = kBufferSize - zstream_.avail_out;
      break;
    }
    waiting_ = kBufferSize;
    HRESULT hr = WriteOut(kBufferSize);
    if (hr != S_OK) return hr;
  }
  *taken = count;
  return S_OK;
}

// Splits the data into pieces: two and a half pieces' worth gives whole = 2, and the third round
// takes the rest. An exact multiple has a rest of zero and stops there. An empty Write starts no
// gzip data, and *written is set only when everything was taken.
STDMETHODIMP GZipWriteStream::Write(const void* data, ULONG count, ULONG* written) {
  if (!data && count > 0) return E_POINTER;
  const BYTE* bytes = static_cast<const BYTE*>(data);
  ULONG whole = count / kPieceSize;
  ULONG rest = count % kPieceSize;
  for (ULONG i = 0; i <= whole; ++i) {
    ULONG size = i < whole ? kPieceSize : rest;
    if (size == 0) break;
    ULONG taken = 0;
    HRESULT hr = CompressPiece(bytes + static_cast<size_t>(i) * kPieceSize, size, &taken);
    if (hr != S_OK) return hr;
    if (taken < size) return E_FAIL;
  }
  if (written) *written = count;
  return S_OK;
}

// Ends the current gzip member. A later Write begins a new one, while a second Commit without a
// Write in between fails. The delegate's own Commit is not called.
STDMETHODIMP GZipWriteStream::Commit(DWORD) {
  if (!initialised_) return E_FAIL;  // nothing was written: no gzip data begun
  // The waiting bytes must leave first, because the loop below fills the buffer from its start.
  if (waiting_ > 0) {
    HRESULT hr = WriteOut(waiting_);
    if (hr != S_OK) return hr;
  }
  // The trailer is small, but a full buffer is written out and deflate is
  // called again until it reports the end, so nothing is ever dropped.
  for (;;) {
    zstream_.next_in = nullptr;
    zstream_.avail_in = 0;
    zstream_.next_out = buffer_;
    zstream_.avail_out = kBufferSize;
    int result = deflate(&zstream_, Z_FINISH);
    if (result != Z_OK && result != Z_STREAM_END) return E_FAIL;
    ULONG produced = kBufferSize - zstream_.avail_out;
    total_ += produced;
    if (produced > 0) {
      HRESULT hr = WriteOut(produced);
      if (hr != S_OK) return hr;
    }
    if (result == Z_STREAM_END) break;
  }
  int ended = deflateEnd(&zstream_);
  initialised_ = false;
  return ended == Z_OK ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------- InternetHandle
void InternetHandle::Reset(HINTERNET handle) {
  // Setting the handle that is already held must not close it, or the object would keep a dead
  // handle.
  if (handle_ && handle_ != handle) InternetCloseHandle(handle_);
  handle_ = handle;
}

// Hands ownership to the caller, who must now close the handle; the destructor will find nothing
// to close.
HINTERNET InternetHandle::Release() {
  HINTERNET h = handle_;
  handle_ = nullptr;
  return h;
}

// ---------------------------------------------------------------- HInternetReadStream
HInternetReadStream::HInternetReadStream(HINTERNET connection, HINTERNET request)
    : connection_(connection), request_(request) {}

// The request was opened on the connection, so the child handle is closed before its parent.
HInternetReadStream::~HInternetReadStream() {
  request_.Reset();
  connection_.Reset();
}

// Remembers the request's own receive timeout as an upper limit for each wait. Call it before the
// first Read, because Read overwrites that option with shorter values.
void HInternetReadStream::SetDeadline(HttpDeadline deadline) {
  deadline_ = deadline;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (InternetQueryOptionW(request_.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &value, &size)) receiveTimeout_ = value;
}

STDMETHODIMP HInternetReadStream::Read(void* data, ULONG count, ULONG* read) {
  if (deadline_ != kNoDeadline) {
    // Each read may wait for the time left or the request's own timeout, whichever is shorter: 700
    // ms left with a timeout of 30000 gives 700, and 60000 left gives 30000. Less than one
    // millisecond rounds to zero and counts as expired. The upper cap keeps the conversion to
    // DWORD from wrapping.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kStreamTimedOut;
    DWORD wait = static_cast<DWORD>(std::min<long long>(left.count(), 0xFFFFFFF0LL));
    if (receiveTimeout_ != 0) wait = std::min(wait, receiveTimeout_);
    InternetSetOptionW(request_.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
  }
  DWORD got = 0;
  // Success with zero bytes is WinINet's sign that the reply has ended, and it is passed on as
  // such.
  if (!InternetReadFile(request_.Get(), data, count, &got)) {
    return GetLastError() == static_cast<DWORD>(ERROR_INTERNET_TIMEOUT) ? kStreamTimedOut : E_FAIL;
  }
  if (read) *read = got;
  return S_OK;
}

// ---------------------------------------------------------------- BoundedReadStream
BoundedReadStream::BoundedReadStream(IStream* delegate, unsigned long long maxBytes, HttpDeadline deadline)
    : StubDelegateStream(delegate, false), maxBytes_(maxBytes), deadline_(deadline) {}

// Both verdicts stick: once the limit or the deadline has been passed, later calls repeat the
// answer without touching the delegate.
STDMETHODIMP BoundedReadStream::Read(void* data, ULONG count, ULONG* read) {
  if (!delegate_) return E_POINTER;
  if (tooLarge_) return kStreamTooLarge;
  if (timedOut_ || (deadline_ != kNoDeadline && std::chrono::steady_clock::now() >= deadline_)) {
    timedOut_ = true;
    return kStreamTimedOut;
  }
  // One byte past the limit is asked for, so a reply of exactly the limit
  // still reads to its end.
  unsigned long long room = maxBytes_ - bytes_ + 1;
  // With a limit of 10 and 8 bytes read, room is 3. Getting 2 brings the total to 10, and the next
  // call asks for 1: zero bytes then means the end, while one byte makes 11 and is too large.
  ULONG ask = static_cast<ULONG>(std::min<unsigned long long>(count, room));
  ULONG got = 0;
  HRESULT hr = delegate_->Read(data, ask, &got);
  if (hr != S_OK) {
    if (hr == kStreamTimedOut || (deadline_ != kNoDeadline && std::chrono::steady_clock::now() >= deadline_)) {
      timedOut_ = true;
      return kStreamTimedOut;
    }
    // The S_FALSE that GZipReadStream returns when its source fails turns into E_FAIL here.
    return FAILED(hr) ? hr : E_FAIL;  // a read that did not succeed is no end of data
  }
  if (bytes_ + got > maxBytes_) {
    tooLarge_ = true;
    return kStreamTooLarge;
  }
  bytes_ += got;
  if (read) *read = got;
  return S_OK;
}

// ---------------------------------------------------------------- byte arrays
ByteArrayReadStream::ByteArrayReadStream(const void* data, ULONG length)
    : data_(static_cast<const BYTE*>(data)), remaining_(data ? length : 0) {}

// Copies from the caller's memory, which must stay valid as long as the stream. With 5 bytes
// remaining and 8 asked for, 5 are given, and the next call gives zero.
STDMETHODIMP ByteArrayReadStream::Read(void* data, ULONG count, ULONG* read) {
  if (!read || (!data && count > 0)) return E_POINTER;
  ULONG n = std::min(count, remaining_);
  if (n > 0) std::memcpy(data, data_, n);
  data_ += n;
  remaining_ -= n;
  *read = n;
  return S_OK;
}

STDMETHODIMP ByteArrayWriteStream::Write(const void* data, ULONG count, ULONG* written) {
  if (!written || (!data && count > 0)) return E_POINTER;
  bytes_.append(static_cast<const char*>(data), count);
  *written = count;
  return S_OK;
}

// The swap hands the bytes over without copying them and leaves the stream empty, ready to collect
// again.
std::string ByteArrayWriteStream::TakeBytes() {
  std::string out;
  out.swap(bytes_);
  return out;
}

// ---------------------------------------------------------------- DomBuilderReadStream
namespace calendar_tidelink_addin {

DomBuilderReadStream::DomBuilderReadStream(IStream* delegate, IStream* domBuilderStream)
    : StubDelegateStream(delegate, false), domBuilder_(domBuilderStream) {
  // The builder is kept by reference count, matched by the Release in the destructor. The delegate
  // is only borrowed.
  if (domBuilder_) domBuilder_->AddRef();
}

DomBuilderReadStream::~DomBuilderReadStream() {
  if (domBuilder_) domBuilder_->Release();
}

// Gives the caller the delegate's bytes and writes the same bytes to the DOM builder, so one pass
// both reads the reply and builds the document.
STDMETHODIMP DomBuilderReadStream::Read(void* data, ULONG count, ULONG* read) {
  ULONG got = 0;
  HRESULT hr = delegate_ ? delegate_->Read(data, count, &got) : E_POINTER;
  if (hr != S_OK) {
    LogMessage(Logger::SEVERE, std::string("Error reading from delegate"));
    return hr;
  }
  // The count is stored before the builder is used, so it is set even if the write below fails.
  // The end of the data is not passed to the builder, and bytesRead_ grows only after a complete
  // write.
  if (read) *read = got;
  if (got == 0) return S_OK;
  if (!domBuilder_) return E_POINTER;
  ULONG written = 0;
  hr = domBuilder_->Write(data, got, &written);
  if (FAILED(hr)) {
    LogMessage(Logger::SEVERE, std::string("Error writing to DOM"));
    return hr;
  }
  if (written < got) {
    LogMessage(Logger::SEVERE, std::string("Not all bytes written to DOM"));
    return E_FAIL;
  }
  bytesRead_ += got;
  return S_OK;
}

}  // namespace calendar_tidelink_addin
