// Compound files as a tree in memory, read and written with libgsf.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-impl.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "comimpl.h"
#include "olestorage.h"
#include "olestorage_internal.h"
#include "textconv.h"

namespace {

using Bytes = std::vector<BYTE>;

// An allocator that leaves new elements uninitialised: a stream's room is
// sized and then filled by a read, never cleared first.
template <class T>
struct UninitAllocator : std::allocator<T> {
  // Keeps a rebound allocator of this same kind. If a container ended up with a plain
  // std::allocator instead, the no-argument construct below would be lost and resize would clear
  // its new room again.
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  // resize(n) constructs its new elements with no arguments. Writing U without parentheses
  // default-initialises it, so a BYTE is left indeterminate and must be written before it is read.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  // Elements made from a value, as insert and swap partners need, keep that value; only growth
  // without a value is left unfilled.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using StreamBytes = std::vector<BYTE, UninitAllocator<BYTE>>;

constexpr BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Element names hold at most 31 UTF-16 units (32 with the terminator).
constexpr size_t kMaxNameUnits = 31;

// A stream's bytes: in memory while small, in an unnamed temporary file once
// larger than kInMemoryLimit, so that a large value (an attachment's data) is
// not held in memory by the tree beside the copies its owner keeps.
class StreamData {
 public:
  // Exactly 4,194,304 bytes still stay in memory and one byte more moves the stream to a file. The
  // move is one-way: a stream that later shrinks stays in its file.
  static constexpr ULONGLONG kInMemoryLimit = 4ull << 20;

  StreamData() = default;
  // The object owns a descriptor, so a copy would close the same number twice. Sharing is done
  // through the Node that holds it.
  StreamData(const StreamData&) = delete;
  StreamData& operator=(const StreamData&) = delete;
  // The temporary file has no name left, so closing this descriptor is what gives its disk space
  // back.
  ~StreamData() {
    if (fd_ >= 0) ::close(fd_);
  }

  // fd_ decides which side holds the bytes. mem_ is empty while a file is in use, so its size must
  // not be consulted then.
  ULONGLONG Size() const { return fd_ >= 0 ? fileSize_ : mem_.size(); }
  // The bytes when they are in memory; null when they are in a file.
  const BYTE* InMemory() const { return fd_ >= 0 ? nullptr : mem_.data(); }

  // Sets the size, keeping the bytes up to the smaller of old and new size. Growth reads as zeros
  // either way: ftruncate extends a file with zeros, and the memory branch clears the added room
  // itself.
  HRESULT Resize(ULONGLONG n) {
    if (n > OleStorage::kMaxFileBytes) return STG_E_MEDIUMFULL;
    // The held bytes must be in the file before it is extended. Growing a stream from 3 MB to 5 MB
    // first writes the 3 MB out, then ftruncate adds 2 MB of zeros.
    if (fd_ < 0 && n > kInMemoryLimit) {
      HRESULT hr = ToFile();
      if (FAILED(hr)) return hr;
    }
    if (fd_ >= 0) {
      if (::ftruncate(fd_, static_cast<off_t>(n)) != 0) return ErrnoToStg(errno);
      fileSize_ = n;
      return S_OK;
    }
    size_t old = mem_.size();
    try {
      mem_.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    // Grown room reads as zeros (the allocator leaves it unfilled).
    if (mem_.size() > old) std::memset(mem_.data() + old, 0, mem_.size() - old);
    return S_OK;
  }

  // The stream's bytes filled by fill(offset, room, count) in pieces of at
  // most piece bytes, read straight into their place when they are held in
  // memory. The stream must be empty.
  template <class Fill>
  HRESULT FillFrom(ULONGLONG n, size_t piece, Fill fill) {
    // Sizing first sends a large stream to its file before a byte is fetched, so only one piece is
    // in memory at a time. In both branches fill is called with rising offsets and no gaps, which
    // a purely sequential source such as the one in ReadDir depends on.
    if (n > kInMemoryLimit) {
      HRESULT hr = Resize(n);
      std::vector<BYTE> chunk;
      for (ULONGLONG done = 0; SUCCEEDED(hr) && done < n;) {
        size_t count = static_cast<size_t>(std::min<ULONGLONG>(n - done, piece));
        try {
          chunk.resize(count);
        } catch (const std::bad_alloc&) {
          return STG_E_INSUFFICIENTMEMORY;
        }
        hr = fill(done, chunk.data(), count);
        if (SUCCEEDED(hr)) hr = Write(done, chunk.data(), count);
        done += count;
      }
      return hr;
    }
    try {
      mem_.resize(static_cast<size_t>(n));  // left unfilled: the reads fill it
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    for (ULONGLONG done = 0; done < n;) {
      size_t count = static_cast<size_t>(std::min<ULONGLONG>(n - done, piece));
      HRESULT hr = fill(done, mem_.data() + done, count);
      if (FAILED(hr)) {
        // A half-filled stream must not be seen, since the rest of the room holds indeterminate
        // bytes.
        mem_.clear();
        return hr;
      }
      done += count;
    }
    return S_OK;
  }

  // Room for n bytes in memory, without changing the size.
  HRESULT Reserve(ULONGLONG n) {
    if (fd_ >= 0 || n > kInMemoryLimit) return S_OK;
    try {
      mem_.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }

  HRESULT Write(ULONGLONG off, const void* p, size_t n) {
    // Appended in memory: the bytes go in once, not over a cleared block.
    if (fd_ < 0 && off == mem_.size() && off + n <= kInMemoryLimit) {
      try {
        const BYTE* b = static_cast<const BYTE*>(p);
        mem_.insert(mem_.end(), b, b + n);
      } catch (const std::bad_alloc&) {
        return STG_E_MEDIUMFULL;
      }
      return S_OK;
    }
    // Writing past the end fills the gap with zeros through Resize. With 10 bytes held, 4 bytes
    // written at offset 20 make the size 24, and bytes 10 to 19 read as zero.
    if (off + n > Size()) {
      HRESULT hr = Resize(off + n);
      if (FAILED(hr)) return hr;
    }
    // Tested only now because Resize may just have moved the bytes into a file, which leaves mem_
    // empty.
    if (fd_ < 0) {
      if (n) std::memcpy(mem_.data() + off, p, n);
      return S_OK;
    }
    const BYTE* b = static_cast<const BYTE*>(p);
    while (n > 0) {
      // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A
      // signal before anything was written is simply retried.
      ssize_t w = ::pwrite(fd_, b, n, static_cast<off_t>(off));
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing is treated as a full disk; retrying it could loop without end.
      if (w <= 0) return ErrnoToStg(w < 0 ? errno : ENOSPC);
      b += w;
      off += static_cast<ULONGLONG>(w);
      n -= static_cast<size_t>(w);
    }
    return S_OK;
  }

  // Reads up to n bytes from off; *got tells how many.
  HRESULT Read(ULONGLONG off, void* p, size_t n, size_t* got) const {
    *got = 0;
    // At or beyond the end is not an error: the answer is S_OK with a count of zero, and callers
    // take the zero as the end of the stream.
    if (off >= Size()) return S_OK;
    n = static_cast<size_t>(std::min<ULONGLONG>(n, Size() - off));
    if (fd_ < 0) {
      if (n) std::memcpy(p, mem_.data() + off, n);
      *got = n;
      return S_OK;
    }
    BYTE* b = static_cast<BYTE*>(p);
    while (*got < n) {
      // pread leaves the descriptor's own offset alone, so several stream objects over one node
      // can each read at their own position.
      ssize_t r = ::pread(fd_, b + *got, n - *got, static_cast<off_t>(off + *got));
      if (r < 0 && errno == EINTR) continue;
      // The range was cut to Size() above, so reaching the end of the file here means it is
      // shorter than fileSize_ says. That is a read fault, not an ordinary end.
      if (r <= 0) return STG_E_READFAULT;
      *got += static_cast<size_t>(r);
    }
    return S_OK;
  }

 private:
  // Within this class this hides the function of the same name further down. It knows only errors
  // about room; a missing temporary folder, for example, comes back as STG_E_WRITEFAULT.
  static HRESULT ErrnoToStg(int e) {
    return e == ENOSPC ? STG_E_MEDIUMFULL : e == ENOMEM ? STG_E_INSUFFICIENTMEMORY : STG_E_WRITEFAULT;
  }
  // Moves the bytes into a temporary file that no other process can open and
  // that is gone with the descriptor.
  HRESULT ToFile() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    // O_TMPFILE makes a file that never has a name. Where the system or the folder's file system
    // does not offer it, a named file is made instead and unlinked at once, which leaves the same
    // state: reachable through the descriptor alone.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string tmpl = dir + "/stgXXXXXX";
      std::vector<char> name(tmpl.begin(), tmpl.end());
      name.push_back(0);
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) return ErrnoToStg(errno);
      ::unlink(name.data());
    }
    // fd_ is set before Write is called, so that Write and the Resize within it take the file
    // branch and do not come back into ToFile.
    fd_ = fd;
    fileSize_ = 0;
    StreamBytes held;
    held.swap(mem_);
    HRESULT hr = Write(0, held.data(), held.size());
    // The bytes were only swapped aside, so putting them back leaves the stream as it was before
    // the failed move.
    if (FAILED(hr)) {
      ::close(fd_);
      fd_ = -1;
      mem_.swap(held);
    }
    return hr;
  }

  // One side is in use at a time: mem_ while fd_ is -1, otherwise the file, with fileSize_ as its
  // length.
  StreamBytes mem_;
  int fd_ = -1;
  ULONGLONG fileSize_ = 0;
};

// One element of the tree. A storage uses children and leaves data empty; a stream does the
// reverse. Nodes are shared, so an open stream or storage object keeps its node alive after the
// element has been removed or replaced in its parent.
struct Node {
  std::u16string name;
  bool storage = false;
  CLSID clsid{};
  DWORD stateBits = 0;
  FILETIME ctime{}, mtime{};
  StreamData data;
  std::vector<std::shared_ptr<Node>> children;
};
using NodePtr = std::shared_ptr<Node>;

// ---- names ----

std::u16string FromOle(const OLECHAR* s) {
  // Copying stops after 32 units, one more than allowed. A 40-unit name therefore comes out with
  // 32 units, which ValidName refuses instead of accepting a silently shortened name. Null gives
  // an empty name, refused as well.
  std::u16string r;
  if (!s) return r;
  while (*s && r.size() <= kMaxNameUnits) r.push_back(*s++);
  return r;
}

// Checks names given by callers before a lookup or a creation. Besides the length, it refuses the
// four characters that cannot appear in an element name.
bool ValidName(const std::u16string& n) {
  if (n.empty() || n.size() > kMaxNameUnits) return false;
  for (char16_t c : n)
    if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
  return true;
}

// Folds only ASCII letters and does not depend on the locale; other letters compare by exact code
// unit.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// The one test of name equality, used for lookup, removal, exclusion lists and the duplicate check
// on reading. "Data" and "DATA" therefore name the same element everywhere.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::u16string FromUtf8(const char* s) { return s ? Platform::Utf8ToUtf16(s, std::strlen(s)) : std::u16string(); }

// Uses malloc because the receiver of a STATSTG releases the name with free or CoTaskMemFree. A
// 5-unit name takes (5 + 1) * 2 = 12 bytes. Null is returned when memory runs out.
LPOLESTR DupName(const std::u16string& n) {
  auto* p = static_cast<LPOLESTR>(std::malloc((n.size() + 1) * sizeof(OLECHAR)));
  if (!p) return nullptr;
  std::copy(n.begin(), n.end(), p);
  p[n.size()] = 0;
  return p;
}

// A class id is stored with its first three fields low byte first and Data4 in plain order. Data1
// of 0x0C733A30 becomes 30 3A 73 0C. Shifting instead of copying the struct makes the result
// independent of the machine's byte order.
void ClsidToBytes(const CLSID& c, BYTE out[16]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(c.Data1 >> (8 * i));
  out[4] = static_cast<BYTE>(c.Data2);
  out[5] = static_cast<BYTE>(c.Data2 >> 8);
  out[6] = static_cast<BYTE>(c.Data3);
  out[7] = static_cast<BYTE>(c.Data3 >> 8);
  std::memcpy(out + 8, c.Data4, 8);
}

CLSID ClsidFromBytes(const BYTE in[16]) {
  CLSID c{};
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted
  // by 24 would not fit a signed int.
  c.Data1 = in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24);
  c.Data2 = static_cast<uint16_t>(in[4] | (in[5] << 8));
  c.Data3 = static_cast<uint16_t>(in[6] | (in[7] << 8));
  std::memcpy(c.Data4, in + 8, 8);
  return c;
}

// A linear search that ignores ASCII case. The result shares ownership, so it stays valid if the
// child is then removed from the parent.
NodePtr FindChild(const Node& parent, const std::u16string& name) {
  for (const auto& c : parent.children)
    if (SameName(c->name, name)) return c;
  return nullptr;
}

// Only detaches the element. Stream and storage objects already open on it go on working with the
// detached node, which is no longer part of what Save writes.
void RemoveChild(Node& parent, const std::u16string& name) {
  auto& v = parent.children;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const NodePtr& c) { return SameName(c->name, name); }), v.end());
}

// ---- reading and writing compound-file bytes ----

void QuietGsf() {
  static std::once_flag once;
  // call_once lets every entry point into libgsf call QuietGsf without regard to threads or order.
  // The log handlers apply to the whole process, the null domain covering GLib messages that name
  // no domain.
  std::call_once(once, [] {
    gsf_init();
    // Damaged input is expected and reported by result code; libgsf's own
    // warnings about it would only fill stderr.
    // (Parts of libgsf log without a domain of their own, hence the null one.)
    for (const char* domain : {"libgsf:msole", "libgsf", static_cast<const char*>(nullptr)})
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                                                            G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                                            G_LOG_LEVEL_DEBUG),
                        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

// Passed by reference through the whole recursion, so both limits count the entire file and not
// each storage by itself.
struct ReadBudget {
  ULONGLONG bytesLeft;
  ULONG elementsLeft;
};

// Reads one storage and, through recursion, all below it into node. On failure node is left partly
// filled, and ParseCompoundFile then drops the tree.
HRESULT ReadDir(GsfInfile* dir, Node& node, unsigned depth, ReadBudget& budget) {
  // The root is read at depth 1, so with a limit of 64 there can be 63 levels of storages below
  // it.
  if (depth > OleStorage::kMaxDepth) return STG_E_DOCFILECORRUPT;
  int n = gsf_infile_num_children(dir);
  if (n < 0) return STG_E_DOCFILECORRUPT;
  for (int i = 0; i < n; ++i) {
    // Counted before the child is opened, so the work done on a file with a huge directory is
    // bounded as well.
    if (budget.elementsLeft == 0) return STG_E_DOCFILECORRUPT;
    --budget.elementsLeft;
    GsfInput* in = gsf_infile_child_by_index(dir, i);
    if (!in) return STG_E_DOCFILECORRUPT;
    auto child = std::make_shared<Node>();
    child->name = FromUtf8(gsf_input_name(in));
    HRESULT hr = S_OK;
    // Two children with the same name would make the second unreachable, since FindChild returns
    // the first match. Such a file is refused as corrupt.
    if (child->name.empty() || child->name.size() > kMaxNameUnits || FindChild(node, child->name)) {
      hr = STG_E_DOCFILECORRUPT;
    } else if (GSF_IS_INFILE(in) && gsf_infile_num_children(GSF_INFILE(in)) >= 0) {
      child->storage = true;
      if (GSF_IS_INFILE_MSOLE(in)) {
        BYTE id[16];
        if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(in), id)) child->clsid = ClsidFromBytes(id);
      }
      hr = ReadDir(GSF_INFILE(in), *child, depth + 1, budget);
    } else {
      gsf_off_t size = gsf_input_size(in);
      // A sound file's streams never add up to more than the file itself.
      if (size < 0 || static_cast<ULONGLONG>(size) > budget.bytesLeft) {
        hr = STG_E_DOCFILECORRUPT;
      } else {
        // Two streams of 600 bytes each in a 1000-byte file: the first leaves 400, so the second
        // is refused before room is made for it.
        budget.bytesLeft -= static_cast<ULONGLONG>(size);
        // libgsf reads the bytes straight into the stream's room (through
        // no buffer of its own or ours), in pieces of 1 MB.
        hr = child->data.FillFrom(static_cast<ULONGLONG>(size), 1 << 20, [in](ULONGLONG, BYTE* room, size_t n) {
          return gsf_input_read(in, n, room) ? S_OK : STG_E_READFAULT;
        });
        // Here the lack of room concerns the tree being built, not the docfile, so it is reported
        // as short memory and not as a full medium.
        if (hr == STG_E_MEDIUMFULL) hr = STG_E_INSUFFICIENTMEMORY;
      }
    }
    // Released before the result is tested, so that a failing child is not leaked.
    g_object_unref(in);
    if (FAILED(hr)) return hr;
    node.children.push_back(std::move(child));
  }
  return S_OK;
}

// ---- libgsf sources and sinks over lock bytes ----
// A docfile on lock bytes is read from them and written into them in pieces,
// so the compound file is never held a second time in memory beside them.

struct LockBytesInput {
  // base must stay the first member, because GObject and libgsf treat a pointer to this struct as
  // a GsfInput. GObject runs no C++ constructors but clears the instance, so the other members are
  // plain pointers that start as null.
  GsfInput base;
  ILockBytes* lockBytes;
  std::vector<guint8>* buffer;  // what Read hands out when the caller gives none
};
struct LockBytesInputClass {
  GsfInputClass base;
};

GType LockBytesInputType();

// The new input holds its own reference on the lock bytes until it is finalized. The size is fixed
// here, so a later change in the length of the lock bytes is not noticed.
GsfInput* NewLockBytesInput(ILockBytes* lb, gsf_off_t size) {
  auto* in = static_cast<LockBytesInput*>(g_object_new(LockBytesInputType(), nullptr));
  in->lockBytes = lb;
  lb->AddRef();
  gsf_input_set_size(GSF_INPUT(in), size);
  return GSF_INPUT(in);
}

// Registers a class of ours below a libgsf stream class.
template <typename Class, typename Instance>
GType RegisterType(GType parent, const char* name, GClassInitFunc init) {
  // Fields not set stay zero, meaning no instance initialiser and no base hooks. A type name can
  // be registered only once in a process, so callers keep the result in a static.
  GTypeInfo info{};
  info.class_size = sizeof(Class);
  info.class_init = init;
  info.instance_size = sizeof(Instance);
  return g_type_register_static(parent, name, &info, GTypeFlags(0));
}

// Frees our own members, then hands over to the parent class, which must run last because it frees
// the object's remaining parts. The parent is looked up from the object's actual class, so this
// works only while no other type derives from this one.
void LockBytesInputFinalize(GObject* obj) {
  auto* in = reinterpret_cast<LockBytesInput*>(obj);
  if (in->lockBytes) in->lockBytes->Release();
  delete in->buffer;
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(obj)))->finalize(obj);
}

// libgsf duplicates its source to read the container and its children independently. Each
// duplicate has its own offset and its own reference on the same lock bytes.
GsfInput* LockBytesInputDup(GsfInput* input, GError**) {
  auto* in = reinterpret_cast<LockBytesInput*>(input);
  return NewLockBytesInput(in->lockBytes, gsf_input_size(input));
}

// Fills exactly n bytes or fails with null; libgsf has no notion of a short read here. The offset
// is only read, as the base class moves it on after a successful call.
const guint8* LockBytesInputRead(GsfInput* input, size_t n, guint8* target) {
  auto* in = reinterpret_cast<LockBytesInput*>(input);
  // With no target the bytes go to a buffer owned by the input. It only grows, and its content is
  // valid until the next such read.
  if (!target) {
    if (!in->buffer) in->buffer = new (std::nothrow) std::vector<guint8>();
    if (!in->buffer) return nullptr;
    try {
      if (in->buffer->size() < n) in->buffer->resize(n);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    target = in->buffer->data();
  }
  size_t done = 0;
  while (done < n) {
    // Pieces of at most 1 MB keep the count within a ULONG: 2.5 MB takes two full calls and one of
    // half a megabyte.
    ULONG want = static_cast<ULONG>(std::min<size_t>(n - done, 1 << 20));
    ULONG got = 0;
    ULARGE_INTEGER off;
    off.QuadPart = static_cast<ULONGLONG>(input->cur_offset) + done;
    // A short read is continued, but a read of nothing must end the loop, or lock bytes shorter
    // than the stated size would keep it running forever.
    if (FAILED(in->lockBytes->ReadAt(off, target + done, want, &got)) || got == 0) return nullptr;
    done += got;
  }
  return target;
}

gboolean LockBytesInputSeek(GsfInput*, gsf_off_t, GSeekType) { return FALSE; }  // FALSE: the move is fine

void LockBytesInputClassInit(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = LockBytesInputFinalize;
  auto* c = static_cast<GsfInputClass*>(klass);
  c->Dup = LockBytesInputDup;
  c->Read = LockBytesInputRead;
  c->Seek = LockBytesInputSeek;
}

GType LockBytesInputType() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // type is registered a single time.
  static GType type = RegisterType<LockBytesInputClass, LockBytesInput>(GSF_INPUT_TYPE, "PwLockBytesInput",
                                                                         LockBytesInputClassInit);
  return type;
}

// The same layout rule as for LockBytesInput: base first, and the lock bytes start as null until
// NewLockBytesOutput sets them.
struct LockBytesOutput {
  GsfOutput base;
  ILockBytes* lockBytes;
};
struct LockBytesOutputClass {
  GsfOutputClass base;
};

GType LockBytesOutputType();

void LockBytesOutputFinalize(GObject* obj) {
  auto* out = reinterpret_cast<LockBytesOutput*>(obj);
  if (out->lockBytes) out->lockBytes->Release();
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(obj)))->finalize(obj);
}

// Writes all n bytes at the offset kept by the base class. Unlike reading, a piece only partly
// taken is a failure and is not continued.
gboolean LockBytesOutputWrite(GsfOutput* output, size_t n, const guint8* data) {
  auto* out = reinterpret_cast<LockBytesOutput*>(output);
  size_t done = 0;
  while (done < n) {
    ULONG want = static_cast<ULONG>(std::min<size_t>(n - done, 1 << 20));
    ULONG put = 0;
    ULARGE_INTEGER off;
    off.QuadPart = static_cast<ULONGLONG>(output->cur_offset) + done;
    if (FAILED(out->lockBytes->WriteAt(off, data + done, want, &put)) || put != want) return FALSE;
    done += put;
  }
  return TRUE;
}

// Writes go to the output's current offset, which the base class keeps.
gboolean LockBytesOutputSeek(GsfOutput*, gsf_off_t, GSeekType) { return TRUE; }
// The flush result becomes the result of closing the sink, so a failed flush makes the whole save
// fail.
gboolean LockBytesOutputClose(GsfOutput* output) {
  return SUCCEEDED(reinterpret_cast<LockBytesOutput*>(output)->lockBytes->Flush());
}

void LockBytesOutputClassInit(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = LockBytesOutputFinalize;
  auto* c = static_cast<GsfOutputClass*>(klass);
  c->Write = LockBytesOutputWrite;
  c->Seek = LockBytesOutputSeek;
  c->Close = LockBytesOutputClose;
}

GType LockBytesOutputType() {
  static GType type = RegisterType<LockBytesOutputClass, LockBytesOutput>(GSF_OUTPUT_TYPE, "PwLockBytesOutput",
                                                                           LockBytesOutputClassInit);
  return type;
}

GsfOutput* NewLockBytesOutput(ILockBytes* lb) {
  auto* out = static_cast<LockBytesOutput*>(g_object_new(LockBytesOutputType(), nullptr));
  out->lockBytes = lb;
  lb->AddRef();
  return GSF_OUTPUT(out);
}

// ---- reading and writing whole compound files ----

// src: a source positioned at 0 of size bytes; the caller keeps its reference.
HRESULT ParseCompoundFile(GsfInput* src, ULONGLONG size, NodePtr& root) {
  // Bytes of some other kind are "there, but not a storage object".
  BYTE head[8];
  // A compound file begins with a header of 512 bytes, so anything shorter cannot be one. The
  // order of the tests matters: the signature is read only when there is enough to read.
  if (size < 512 || !gsf_input_read(src, sizeof(head), head) || std::memcmp(head, kSignature, 8) != 0)
    return STG_E_FILEALREADYEXISTS;
  // Tested after the signature, so oversized data of another kind still gets the "not a storage
  // object" answer here.
  if (size > OleStorage::kMaxFileBytes) return STG_E_DOCFILECORRUPT;
  // The signature check has moved the source on by 8 bytes. gsf_input_seek returns TRUE on
  // failure.
  if (gsf_input_seek(src, 0, G_SEEK_SET)) return STG_E_READFAULT;
  GError* err = nullptr;
  GsfInfile* ole = gsf_infile_msole_new(src, &err);
  if (!ole) {
    if (err) g_error_free(err);
    return STG_E_DOCFILECORRUPT;
  }
  auto r = std::make_shared<Node>();
  r->storage = true;
  BYTE id[16];
  if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(ole), id)) r->clsid = ClsidFromBytes(id);
  // The byte budget is the size of the compound file itself; nothing held in its streams can
  // exceed that.
  ReadBudget budget{size, OleStorage::kMaxElements};
  HRESULT hr = ReadDir(ole, *r, 1, budget);
  g_object_unref(ole);
  if (FAILED(hr)) return hr;
  // root is assigned only on full success, so a caller's existing tree survives a failed parse.
  root = std::move(r);
  return S_OK;
}

HRESULT ParseCompoundFile(const Bytes& bytes, NodePtr& root) {
  QuietGsf();
  if (bytes.size() < 512) return STG_E_FILEALREADYEXISTS;
  // FALSE tells libgsf that it does not own the memory, so bytes must outlive src.
  GsfInput* src = gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE);
  if (!src) return STG_E_INSUFFICIENTMEMORY;
  HRESULT hr = ParseCompoundFile(src, bytes.size(), root);
  g_object_unref(src);
  return hr;
}

HRESULT ParseCompoundFile(ILockBytes* lb, NodePtr& root) {
  QuietGsf();
  STATSTG st{};
  // STATFLAG_NONAME spares us a name that would have to be freed; only the size is needed.
  HRESULT hr = lb->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  if (st.cbSize.QuadPart < 512) return STG_E_FILEALREADYEXISTS;
  GsfInput* src = NewLockBytesInput(lb, static_cast<gsf_off_t>(st.cbSize.QuadPart));
  hr = ParseCompoundFile(src, st.cbSize.QuadPart, root);
  g_object_unref(src);
  return hr;
}

// Writes node's class id and children, going down into storages. It returns false at the first
// failure, after closing and releasing the child concerned.
bool WriteDir(GsfOutfile* out, const Node& node) {
  BYTE id[16];
  ClsidToBytes(node.clsid, id);
  if (GSF_IS_OUTFILE_MSOLE(out)) gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(out), id);
  for (const auto& c : node.children) {
    // The temporary UTF-8 string lives until the end of this statement, which covers the call.
    GsfOutput* child = gsf_outfile_new_child(out, Platform::Utf16ToUtf8(c->name).c_str(), c->storage ? TRUE : FALSE);
    if (!child) return false;
    bool ok = true;
    if (c->storage) {
      ok = WriteDir(GSF_OUTFILE(child), *c);
    } else if (const BYTE* mem = c->data.InMemory()) {
      if (c->data.Size()) ok = gsf_output_write(child, static_cast<size_t>(c->data.Size()), mem);
    } else {
      // At most 1 MB at a time, and left unfilled: clearing a whole
      // megabyte for every small stream cost more than writing it.
      size_t size = static_cast<size_t>(std::min<ULONGLONG>(c->data.Size(), 1 << 20));
      // An empty vector may hand out a null pointer, so an empty stream in memory can arrive here
      // as well as one held in a file. Its size is 0, the block gets one byte and the loop does
      // not run.
      std::unique_ptr<BYTE[]> chunk(new BYTE[std::max<size_t>(size, 1)]);
      for (ULONGLONG done = 0; ok && done < c->data.Size();) {
        size_t got = 0;
        // A read that yields nothing before the end counts as failure, which also keeps the loop
        // from standing still.
        ok = SUCCEEDED(c->data.Read(done, chunk.get(), size, &got)) && got > 0 &&
             gsf_output_write(child, got, chunk.get());
        done += got;
      }
    }
    // The close is written first so that it runs even when writing has failed; with the operands
    // swapped, a failure would skip it.
    ok = gsf_output_close(child) && ok;
    g_object_unref(child);
    if (!ok) return false;
  }
  return true;
}

// Writes the tree as a compound file into sink (closed here; the caller
// keeps its reference).
bool SerializeCompoundFile(const Node& root, GsfOutput* sink) {
  QuietGsf();
  GsfOutfile* ole = gsf_outfile_msole_new(sink);
  bool ok = ole && WriteDir(ole, root);
  if (ole) {
    // The outfile puts its directory and allocation tables in place when it is closed, so the file
    // is complete only if this succeeds too.
    ok = gsf_output_close(GSF_OUTPUT(ole)) && ok;
    g_object_unref(ole);
  }
  if (!gsf_output_is_closed(sink)) ok = gsf_output_close(sink) && ok;  // the outfile closes its sink itself
  return ok;
}

HRESULT SerializeCompoundFile(const Node& root, Bytes& bytes) {
  QuietGsf();
  GsfOutput* sink = gsf_output_memory_new();
  if (!sink) return STG_E_INSUFFICIENTMEMORY;
  bool ok = SerializeCompoundFile(root, sink);
  if (ok) {
    gsf_off_t size = gsf_output_size(sink);
    // The pointer belongs to the sink, so the bytes are copied out before the sink is released
    // below.
    const guint8* p = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
    if (size <= 0 || !p) {
      ok = false;
    } else {
      try {
        bytes.assign(p, p + size);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
  }
  g_object_unref(sink);
  return ok ? S_OK : STG_E_WRITEFAULT;
}

// The lock bytes are emptied and the compound file written into them piece
// by piece.
HRESULT SerializeCompoundFile(const Node& root, ILockBytes* lb) {
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  // Emptying first means that no tail of a longer, older file remains behind a shorter new one.
  HRESULT hr = lb->SetSize(zero);
  if (FAILED(hr)) return hr;
  GsfOutput* sink = NewLockBytesOutput(lb);
  bool ok = SerializeCompoundFile(root, sink);
  g_object_unref(sink);
  return ok ? S_OK : STG_E_WRITEFAULT;
}

// The compound file of an empty root as libgsf writes it. Every docfile made
// on lock bytes starts as one until its first commit, so it is made once and
// its bytes reused.
HRESULT EmptyCompoundFile(const Bytes*& out) {
  // The bytes and the result last for the life of the process, and a failure is remembered too.
  // Callers get a pointer to the shared bytes, not a copy.
  static Bytes bytes;
  static HRESULT made = STG_E_WRITEFAULT;
  static std::once_flag once;
  std::call_once(once, [] {
    Node root;
    root.storage = true;
    made = SerializeCompoundFile(root, bytes);
  });
  out = &bytes;
  return made;
}

// ---- where a docfile lives ----

HRESULT ErrnoToStg(int e) {
  // Serves the docfile's own path and its temporary files. Errors not listed are reported as a
  // write fault.
  switch (e) {
    case ENOENT: return STG_E_FILENOTFOUND;
    case ENOTDIR: return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS: return STG_E_ACCESSDENIED;
    case ENOSPC: return STG_E_MEDIUMFULL;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    default: return STG_E_WRITEFAULT;
  }
}

HRESULT ReadWholeFile(const std::string& path, Bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoToStg(errno);
  struct stat st{};
  HRESULT hr = S_OK;
  // fstat looks at the file already opened, so the type and size tested belong to the file that is
  // read. Folders, pipes and devices are reported as not found.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    hr = STG_E_FILENOTFOUND;
  } else if (static_cast<ULONGLONG>(st.st_size) > OleStorage::kMaxFileBytes) {
    hr = STG_E_DOCFILECORRUPT;
  } else {
    try {
      out.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
      hr = STG_E_INSUFFICIENTMEMORY;
    }
    size_t done = 0;
    while (SUCCEEDED(hr) && done < out.size()) {
      ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the file became shorter after its size was taken. What was read is kept,
      // the resize below trims the rest, and the parser then judges it.
      if (n <= 0) {
        if (n < 0) hr = STG_E_READFAULT;
        break;
      }
      done += static_cast<size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return hr;
}

// The file is replaced as a whole: a temporary file beside it, flushed, then
// renamed over it, so a failed write leaves the old file as it was.
HRESULT ReplaceFile(const std::string& path, const Bytes& bytes) {
  // The temporary file lies in the same folder because rename cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) return ErrnoToStg(errno);
  HRESULT hr = S_OK;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      hr = ErrnoToStg(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename does, or a crash could leave the final name
  // on an incomplete file.
  if (SUCCEEDED(hr) && fsync(fd) != 0) hr = ErrnoToStg(errno);
  // mkstemp makes the file private; a saved document gets the usual mode.
  mode_t mask = umask(0);
  // The mask can be read only by setting it, so the old value is put back at once. A mask of 022
  // gives the file mode 0666 & ~022 = 0644.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0 && SUCCEEDED(hr)) hr = ErrnoToStg(errno);
  // Reached with success only if writing, flushing and closing all worked. Until this line the old
  // file is untouched.
  if (SUCCEEDED(hr) && ::rename(name.data(), path.c_str()) != 0) hr = ErrnoToStg(errno);
  if (FAILED(hr)) ::unlink(name.data());
  return hr;
}

// What all stream and storage objects of one docfile share. It lives until the last of them is
// gone, so a child stream may outlive the root storage. The backing is either lockBytes or, when
// that is null, the file at path.
struct Doc {
  NodePtr root;
  ILockBytes* lockBytes = nullptr;
  std::string path;
  DWORD mode = 0;
  bool dirty = false;
  bool deleteOnRelease = false;

  // Gives back the reference that the opening function took. Deletion waits for this point because
  // streams may still use the docfile after its root is released.
  ~Doc() {
    if (lockBytes) lockBytes->Release();
    if (deleteOnRelease && !path.empty()) ::unlink(path.c_str());
  }

  HRESULT Save() {
    HRESULT hr;
    if (lockBytes) {
      hr = SerializeCompoundFile(*root, lockBytes);
    } else {
      Bytes bytes;
      hr = SerializeCompoundFile(*root, bytes);
      if (SUCCEEDED(hr)) hr = ReplaceFile(path, bytes);
    }
    // Cleared only on success, so after a failed Commit a direct-mode root tries once more when it
    // is destroyed.
    if (SUCCEEDED(hr)) dirty = false;
    return hr;
  }

  HRESULT Load() {
    // The file is parsed into a local tree first, so a failed load leaves root and dirty as they
    // were.
    NodePtr r;
    HRESULT hr;
    if (lockBytes) {
      hr = ParseCompoundFile(lockBytes, r);
    } else {
      Bytes bytes;
      hr = ReadWholeFile(path, bytes);
      if (SUCCEEDED(hr)) hr = ParseCompoundFile(bytes, r);
    }
    if (FAILED(hr)) return hr;
    root = r;
    dirty = false;
    return S_OK;
  }
};
using DocPtr = std::shared_ptr<Doc>;

// The two low bits of a mode hold the access: 0 read, 1 write, 2 both. STGM_READWRITE |
// STGM_SHARE_EXCLUSIVE is 0x12, and 0x12 & 3 = 2, so it passes both tests.
bool Writable(DWORD mode) { return (mode & 3) == STGM_WRITE || (mode & 3) == STGM_READWRITE; }
bool Readable(DWORD mode) { return (mode & 3) != STGM_WRITE; }

FILETIME NowFiletime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A FILETIME counts steps of 100 ns from the start of 1601, and 11644473600 is the number of
  // seconds from then to 1970. Unix time 0 thus gives 116444736000000000.
  ULONGLONG t = (static_cast<ULONGLONG>(ts.tv_sec) + 11644473600ull) * 10000000ull + ts.tv_nsec / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

void FillStat(const Node& n, STATSTG* st, DWORD flag, DWORD mode) {
  // Clearing first leaves pwcsName null when no name is asked for, and the fields not set below as
  // zero. The caller owns a name that is returned.
  std::memset(st, 0, sizeof(*st));
  if (!(flag & STATFLAG_NONAME)) st->pwcsName = DupName(n.name);
  st->type = n.storage ? STGTY_STORAGE : STGTY_STREAM;
  st->cbSize.QuadPart = n.storage ? 0 : n.data.Size();
  st->mtime = n.mtime;
  st->ctime = n.ctime;
  st->grfMode = mode;
  st->clsid = n.clsid;
  st->grfStateBits = n.stateBits;
}

// ---- streams ----

class NodeStream final : public ComObject<IStream, IID_IStream, IID_ISequentialStream> {
 public:
  // Each object has its own position and access mode but shares the node, so bytes written through
  // one are seen at once through another on the same element.
  NodeStream(DocPtr doc, NodePtr node, DWORD mode) : doc_(std::move(doc)), node_(std::move(node)), mode_(mode) {}

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (!Readable(mode_)) return STG_E_ACCESSDENIED;
    if (cb == 0) return S_OK;
    size_t n = 0;
    HRESULT hr = node_->data.Read(pos_, pv, cb, &n);
    // Moves on by what was really read, which is zero at or past the end.
    pos_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return hr;
  }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if (!Writable(mode_)) return STG_E_ACCESSDENIED;
    if (cb == 0) return S_OK;
    ULONGLONG end = pos_ + cb;
    // Seek may have put the position far beyond the end, so the limit is applied to where the
    // write would finish, not only to its length.
    if (end > OleStorage::kMaxFileBytes) return STG_E_MEDIUMFULL;
    HRESULT hr = node_->data.Write(pos_, pv, cb);
    // Returns before the position is moved; the caller sees a count of zero.
    if (FAILED(hr)) return hr;
    pos_ = end;
    doc_->dirty = true;
    if (written) *written = cb;
    return S_OK;
  }
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    // An unknown origin yields -1 and is refused below together with positions that are out of
    // range.
    LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                    : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_)
                    : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(node_->data.Size())
                                                : -1;
    if (base < 0) return STG_E_INVALIDFUNCTION;
    LONGLONG p = base + move.QuadPart;
    // Only positions before the start are refused, and they leave pos_ unchanged. In a 100-byte
    // stream, -10 from the end gives 90 and -101 fails. A position past the end is allowed; the
    // gap is filled when something is written there.
    if (p < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<ULONGLONG>(p);
    if (newPos) newPos->QuadPart = pos_;
    return S_OK;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER cb) override {
    if (!Writable(mode_)) return STG_E_ACCESSDENIED;
    if (cb.QuadPart > OleStorage::kMaxFileBytes) return STG_E_MEDIUMFULL;
    // The position is left where it is, even if the stream now ends before it.
    HRESULT hr = node_->data.Resize(cb.QuadPart);
    if (FAILED(hr)) return hr;
    doc_->dirty = true;
    return S_OK;
  }
  STDMETHODIMP CopyTo(IStream* dst, ULARGE_INTEGER cb, ULARGE_INTEGER* pRead, ULARGE_INTEGER* pWritten) override {
    if (!dst) return STG_E_INVALIDPOINTER;
    if (!Readable(mode_)) return STG_E_ACCESSDENIED;
    const BYTE* mem = node_->data.InMemory();
    // Into a stream over the same bytes, the source could move as it is written.
    auto* same = dynamic_cast<NodeStream*>(dst);
    // Bytes in a file, or a target on the same node, go through the buffered copy, where each
    // piece leaves the source before anything is written. A write into the same node could
    // otherwise reallocate the memory that mem points to.
    if (!mem || (same && same->node_ == node_)) return OleStorage::CopyStreamBytes(this, dst, cb, pRead, pWritten);
    // Bytes held in memory go to the other stream where they lie, in one
    // write: no block of our own in between.
    ULONGLONG size = node_->data.Size();
    // Cut to what lies after the position: with 100 bytes, position 40 and a request for 200, n is
    // 60. Bytes in memory never exceed 4 MB, so n fits a ULONG below.
    ULONGLONG n = pos_ >= size ? 0 : std::min<ULONGLONG>(cb.QuadPart, size - pos_);
    ULONG put = 0;
    HRESULT hr = n ? dst->Write(mem + pos_, static_cast<ULONG>(n), &put) : S_OK;
    if (SUCCEEDED(hr) && put != n) hr = STG_E_MEDIUMFULL;
    pos_ += n;
    if (pRead) pRead->QuadPart = n;
    if (pWritten) pWritten->QuadPart = put;
    return hr;
  }
  // Writes go straight into the shared tree, so a stream has nothing of its own to commit or undo.
  // Only the root storage writes the tree to its backing.
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  STDMETHODIMP Stat(STATSTG* st, DWORD flag) override {
    if (!st) return STG_E_INVALIDPOINTER;
    FillStat(*node_, st, flag, mode_);
    return S_OK;
  }
  STDMETHODIMP Clone(IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    auto* s = new (std::nothrow) NodeStream(doc_, node_, mode_);
    if (!s) return E_OUTOFMEMORY;
    // The copy starts at the same place, and from then on the two positions move independently
    // over the same bytes.
    s->pos_ = pos_;
    *out = s;
    return S_OK;
  }

 private:
  DocPtr doc_;
  NodePtr node_;
  DWORD mode_;
  ULONGLONG pos_ = 0;
};

// ---- enumeration ----

class StatEnum final : public ComObject<IEnumSTATSTG, IID_IEnumSTATSTG> {
 public:
  // Holds its own list of nodes, so adding or removing elements during an enumeration does not
  // disturb it. The nodes are shared, so a rename or a new size does show in entries not yet
  // fetched.
  explicit StatEnum(std::vector<NodePtr> items) : items_(std::move(items)) {}
  STDMETHODIMP Next(ULONG celt, STATSTG* out, ULONG* fetched) override {
    if (!out) return STG_E_INVALIDPOINTER;
    ULONG n = 0;
    while (n < celt && pos_ < items_.size()) FillStat(*items_[pos_++], &out[n++], STATFLAG_DEFAULT, 0);
    if (fetched) *fetched = n;
    // S_FALSE says that fewer entries than asked were left; those counted in n are still filled in
    // and their names belong to the caller.
    return n == celt ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG celt) override {
    size_t left = items_.size() - pos_;
    // Never goes past the end: with 3 items, position 1 and a request to skip 5, the position
    // becomes 3 and the answer is S_FALSE.
    pos_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    pos_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumSTATSTG** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    auto* e = new (std::nothrow) StatEnum(items_);
    if (!e) return E_OUTOFMEMORY;
    e->pos_ = pos_;
    *out = e;
    return S_OK;
  }

 private:
  std::vector<NodePtr> items_;
  size_t pos_ = 0;
};

// ---- storages ----

class NodeStorage final : public ComObject<IStorage, IID_IStorage> {
 public:
  NodeStorage(DocPtr doc, NodePtr node, DWORD mode, bool root)
      : doc_(std::move(doc)), node_(std::move(node)), mode_(mode), root_(root) {}
  // Saves only when this is the current root, the mode is direct and writable, and something
  // changed. A destructor cannot report a failure, so a caller who needs the result must call
  // Commit first.
  ~NodeStorage() {
    // A direct-mode root writes itself out when it is let go.
    if (root_ && !(mode_ & STGM_TRANSACTED) && Writable(mode_) && doc_->dirty && doc_->root == node_) doc_->Save();
  }


  STDMETHODIMP CreateStream(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    std::u16string n = FromOle(name);
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    // Both sides must allow writing: the storage that receives the element and the mode asked for
    // the new stream.
    if (!Writable(mode_) || !Writable(mode)) return STG_E_ACCESSDENIED;
    if (NodePtr old = FindChild(*node_, n)) {
      // Without STGM_CREATE an existing element of either kind blocks the name. With it, the old
      // one is detached, and streams already open on it no longer affect the docfile.
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      RemoveChild(*node_, n);
    }
    if (node_->children.size() >= OleStorage::kMaxElements) return STG_E_MEDIUMFULL;
    auto child = std::make_shared<Node>();
    child->name = n;
    child->ctime = child->mtime = NowFiletime();
    node_->children.push_back(child);
    doc_->dirty = true;
    auto* s = new (std::nothrow) NodeStream(doc_, child, mode);
    if (!s) return E_OUTOFMEMORY;
    *out = s;
    return S_OK;
  }
  STDMETHODIMP OpenStream(const OLECHAR* name, void*, DWORD mode, DWORD, IStream** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    std::u16string n = FromOle(name);
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    if (Writable(mode) && !Writable(mode_)) return STG_E_ACCESSDENIED;
    NodePtr c = FindChild(*node_, n);
    // A storage under this name is reported as not found, since the call asks for a stream.
    if (!c || c->storage) return STG_E_FILENOTFOUND;
    auto* s = new (std::nothrow) NodeStream(doc_, c, mode);
    if (!s) return E_OUTOFMEMORY;
    *out = s;
    return S_OK;
  }
  STDMETHODIMP CreateStorage(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStorage** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    std::u16string n = FromOle(name);
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    if (!Writable(mode_) || !Writable(mode)) return STG_E_ACCESSDENIED;
    if (FindChild(*node_, n)) {
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      // If the old element is a storage, everything below it goes too.
      RemoveChild(*node_, n);
    }
    if (node_->children.size() >= OleStorage::kMaxElements) return STG_E_MEDIUMFULL;
    auto child = std::make_shared<Node>();
    child->name = n;
    child->storage = true;
    child->ctime = child->mtime = NowFiletime();
    node_->children.push_back(child);
    doc_->dirty = true;
    // The false marks it as a child, so neither its Commit nor its release writes the file; both
    // are left to the root.
    auto* s = new (std::nothrow) NodeStorage(doc_, child, mode, false);
    if (!s) return E_OUTOFMEMORY;
    *out = s;
    return S_OK;
  }
  STDMETHODIMP OpenStorage(const OLECHAR* name, IStorage*, DWORD mode, SNB, DWORD, IStorage** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    std::u16string n = FromOle(name);
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    if (Writable(mode) && !Writable(mode_)) return STG_E_ACCESSDENIED;
    NodePtr c = FindChild(*node_, n);
    if (!c || !c->storage) return STG_E_FILENOTFOUND;
    // Opening the same storage twice gives two objects over one node, so changes made through one
    // are visible in the other.
    auto* s = new (std::nothrow) NodeStorage(doc_, c, mode, false);
    if (!s) return E_OUTOFMEMORY;
    *out = s;
    return S_OK;
  }

  STDMETHODIMP CopyTo(DWORD ciidExclude, const IID* rgiidExclude, SNB snbExclude, IStorage* dest) override {
    if (!dest) return STG_E_INVALIDPOINTER;
    bool noStreams = false, noStorages = false;
    for (DWORD i = 0; rgiidExclude && i < ciidExclude; ++i) {
      if (rgiidExclude[i] == IID_IStream) noStreams = true;
      if (rgiidExclude[i] == IID_IStorage) noStorages = true;
    }
    auto excluded = [&](const std::u16string& n) {
      // The list ends with a null pointer, and a null list excludes nothing. Names match without
      // regard to ASCII case.
      for (SNB p = snbExclude; p && *p; ++p)
        if (SameName(FromOle(*p), n)) return true;
      return false;
    };
    dest->SetClass(node_->clsid);
    // Loops over a copy of the list because dest may be this same storage, where creating elements
    // changes children under the loop. The copied pointers also keep each source node alive while
    // an element of the same name is replaced.
    for (const auto& c : std::vector<NodePtr>(node_->children)) {
      if (excluded(c->name) || (c->storage ? noStorages : noStreams)) continue;
      HRESULT hr = CopyElement(*c, dest, c->name);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  STDMETHODIMP MoveElementTo(const OLECHAR* name, IStorage* dest, const OLECHAR* newName, DWORD flags) override {
    if (!dest) return STG_E_INVALIDPOINTER;
    std::u16string n = FromOle(name), nn = FromOle(newName);
    if (!ValidName(n) || !ValidName(nn)) return STG_E_INVALIDNAME;
    NodePtr c = FindChild(*node_, n);
    if (!c) return STG_E_FILENOTFOUND;
    if (flags == STGMOVE_MOVE && !Writable(mode_)) return STG_E_ACCESSDENIED;
    // The copy comes first and the source is removed only after it succeeded, so a failed move
    // loses nothing here.
    HRESULT hr = CopyElement(*c, dest, nn);
    if (FAILED(hr)) return hr;
    if (flags == STGMOVE_MOVE) {
      RemoveChild(*node_, n);
      doc_->dirty = true;
    }
    return S_OK;
  }
  STDMETHODIMP Commit(DWORD) override {
    if (!root_) return S_OK;  // children share the root's tree; the root writes it
    if (!Writable(mode_)) return STG_E_ACCESSDENIED;
    // Only the storage whose node is the docfile's present root may write the tree.
    if (doc_->root != node_) return STG_E_REVERTED;
    return doc_->Save();
  }
  STDMETHODIMP Revert() override {
    if (!root_ || !(mode_ & STGM_TRANSACTED)) return S_OK;
    HRESULT hr = doc_->Load();  // the backing always holds the last committed file
    if (FAILED(hr)) return hr;
    // Load has put a fresh root into the Doc. Its content is moved into the node this object
    // already holds, and that node becomes the root again; otherwise the test in Commit would
    // answer STG_E_REVERTED from now on. Child objects opened before the revert keep their old
    // nodes, which are no longer in the tree.
    node_->children = doc_->root->children;
    node_->clsid = doc_->root->clsid;
    doc_->root = node_;
    doc_->dirty = false;
    return S_OK;
  }
  STDMETHODIMP EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** out) override {
    if (!out) return STG_E_INVALIDPOINTER;
    auto* e = new (std::nothrow) StatEnum(node_->children);
    if (!e) return E_OUTOFMEMORY;
    *out = e;
    return S_OK;
  }
  STDMETHODIMP DestroyElement(const OLECHAR* name) override {
    std::u16string n = FromOle(name);
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    if (!Writable(mode_)) return STG_E_ACCESSDENIED;
    if (!FindChild(*node_, n)) return STG_E_FILENOTFOUND;
    RemoveChild(*node_, n);
    doc_->dirty = true;
    return S_OK;
  }
  STDMETHODIMP RenameElement(const OLECHAR* oldName, const OLECHAR* newName) override {
    std::u16string o = FromOle(oldName), n = FromOle(newName);
    if (!ValidName(o) || !ValidName(n)) return STG_E_INVALIDNAME;
    if (!Writable(mode_)) return STG_E_ACCESSDENIED;
    NodePtr c = FindChild(*node_, o);
    if (!c) return STG_E_FILENOTFOUND;
    if (FindChild(*node_, n)) return STG_E_FILEALREADYEXISTS;
    // The node is renamed in place, so streams and storages already open on it stay connected.
    c->name = n;
    doc_->dirty = true;
    return S_OK;
  }
  STDMETHODIMP SetElementTimes(const OLECHAR* name, const FILETIME* ctime, const FILETIME*,
                               const FILETIME* mtime) override {
    // A null name addresses this storage itself.
    NodePtr c = name ? FindChild(*node_, FromOle(name)) : node_;
    if (!c) return STG_E_FILENOTFOUND;
    if (ctime) c->ctime = *ctime;
    if (mtime) c->mtime = *mtime;
    return S_OK;
  }
  STDMETHODIMP SetClass(REFCLSID clsid) override {
    if (!Writable(mode_)) return STG_E_ACCESSDENIED;
    node_->clsid = clsid;
    doc_->dirty = true;
    return S_OK;
  }
  STDMETHODIMP SetStateBits(DWORD bits, DWORD mask) override {
    if (!Writable(mode_)) return STG_E_ACCESSDENIED;
    // Only bits set in mask change. With old bits 0xC, new bits 0x5 and mask 0x3, the result is
    // 0xC | 0x1 = 0xD.
    node_->stateBits = (node_->stateBits & ~mask) | (bits & mask);
    return S_OK;
  }
  STDMETHODIMP Stat(STATSTG* st, DWORD flag) override {
    if (!st) return STG_E_INVALIDPOINTER;
    FillStat(*node_, st, flag, mode_);
    // A root node has no name of its own, so a docfile in a file reports its path. The first name
    // is freed before it is replaced; for lock bytes the path is empty and nothing changes.
    if (root_ && !(flag & STATFLAG_NONAME) && !doc_->path.empty()) {
      std::free(st->pwcsName);
      st->pwcsName = DupName(FromUtf8(doc_->path.c_str()));
    }
    return S_OK;
  }

 private:
  // Copies one element into any storage, merging into a storage of the same
  // name that is already there.
  static HRESULT CopyElement(const Node& c, IStorage* dest, const std::u16string& destName) {
    std::u16string z = destName;
    z.push_back(0);
    const OLECHAR* name = z.c_str();
    DWORD mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    // Works through the interfaces alone, so dest need not be one of our storages. A stream
    // replaces whatever has its name there; only storages are merged.
    if (!c.storage) {
      IStream* s = nullptr;
      HRESULT hr = dest->CreateStream(name, mode | STGM_CREATE, 0, 0, &s);
      if (FAILED(hr)) return hr;
      // At most 1 MB at a time. An empty stream gets an empty buffer and the loop below does not
      // run, but the element has still been created.
      std::vector<BYTE> buf(static_cast<size_t>(std::min<ULONGLONG>(c.data.Size(), 1 << 20)));
      ULONGLONG done = 0;
      while (SUCCEEDED(hr) && done < c.data.Size()) {
        size_t got = 0;
        hr = c.data.Read(done, buf.data(), buf.size(), &got);
        if (SUCCEEDED(hr) && got == 0) hr = STG_E_READFAULT;
        ULONG put = 0;
        if (SUCCEEDED(hr)) hr = s->Write(buf.data(), static_cast<ULONG>(got), &put);
        if (SUCCEEDED(hr) && put != got) hr = STG_E_MEDIUMFULL;
        done += got;
      }
      s->Release();
      return hr;
    }
    IStorage* sub = nullptr;
    HRESULT hr = dest->OpenStorage(name, nullptr, mode, nullptr, 0, &sub);
    // Reached when no such storage could be opened. If a stream of that name is in the way in one
    // of our storages, STGM_CREATE replaces it.
    if (FAILED(hr)) hr = dest->CreateStorage(name, mode | STGM_CREATE, 0, 0, &sub);
    if (FAILED(hr)) return hr;
    sub->SetClass(c.clsid);
    for (const auto& g : c.children) {
      hr = CopyElement(*g, sub, g->name);
      // Leaves the loop instead of returning, so that sub is released on this path too.
      if (FAILED(hr)) break;
    }
    sub->Release();
    return hr;
  }

  DocPtr doc_;
  NodePtr node_;
  DWORD mode_;
  bool root_;
};

HRESULT NewRoot(const DocPtr& doc, IStorage** out) {
  // Takes node and mode from the Doc, so both must be set before the call.
  auto* s = new (std::nothrow) NodeStorage(doc, doc->root, doc->mode, true);
  if (!s) return E_OUTOFMEMORY;
  *out = s;
  return S_OK;
}

std::string PathFromOle(const OLECHAR* p) {
  std::u16string w;
  while (p && *p && w.size() < MAX_PATH) w.push_back(*p++);
  return Platform::Utf16ToUtf8(w);
}

}  // namespace

HRESULT OleStorage::CopyStreamBytes(IStream* src, IStream* dst, ULARGE_INTEGER cb, ULARGE_INTEGER* pRead,
                                    ULARGE_INTEGER* pWritten) {
  if (!dst) return STG_E_INVALIDPOINTER;
  ULONGLONG read = 0, written = 0, left = cb.QuadPart;
  std::vector<BYTE> buf(1 << 16);
  HRESULT hr = S_OK;
  // Stops at cb bytes or at the end of the source, whichever comes first, so a very large cb
  // copies everything that is left. A request for 100000 bytes is served as 65536 and then 34464.
  while (left > 0) {
    ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(left, buf.size()));
    ULONG got = 0;
    hr = src->Read(buf.data(), want, &got);
    if (FAILED(hr) || got == 0) break;
    read += got;
    ULONG put = 0;
    hr = dst->Write(buf.data(), got, &put);
    written += put;
    if (FAILED(hr)) break;
    if (put != got) {
      hr = STG_E_MEDIUMFULL;
      break;
    }
    left -= got;
  }
  // The counts are filled in on failure as well, so the caller can see how far the copy came.
  // After a short write, read is larger than written.
  if (pRead) pRead->QuadPart = read;
  if (pWritten) pWritten->QuadPart = written;
  return hr;
}

HRESULT StgCreateDocfileOnILockBytes(ILockBytes* plkbyt, DWORD grfMode, DWORD, IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (!plkbyt) return STG_E_INVALIDPOINTER;
  if (!Writable(grfMode)) return STG_E_INVALIDFLAG;
  if (!(grfMode & STGM_CREATE)) {
    STATSTG st{};
    // Without STGM_CREATE, lock bytes that already hold something are left untouched.
    if (SUCCEEDED(plkbyt->Stat(&st, STATFLAG_NONAME)) && st.cbSize.QuadPart > 0) return STG_E_FILEALREADYEXISTS;
  }
  auto doc = std::make_shared<Doc>();
  doc->root = std::make_shared<Node>();
  doc->root->storage = true;
  doc->lockBytes = plkbyt;
  // Balances the Release in the Doc destructor, so every early return below gives the reference
  // back through doc.
  plkbyt->AddRef();
  doc->mode = grfMode;
  // The lock bytes hold a valid, empty file from the start.
  const Bytes* empty = nullptr;
  // Uses the shared empty file instead of Save. dirty stays false, so a direct-mode root released
  // without changes writes nothing more.
  HRESULT hr = EmptyCompoundFile(empty);
  ULARGE_INTEGER zero;
  zero.QuadPart = 0;
  if (SUCCEEDED(hr)) hr = plkbyt->SetSize(zero);
  ULONG put = 0;
  if (SUCCEEDED(hr)) hr = plkbyt->WriteAt(zero, empty->data(), static_cast<ULONG>(empty->size()), &put);
  if (SUCCEEDED(hr) && put != empty->size()) hr = STG_E_MEDIUMFULL;
  if (SUCCEEDED(hr)) hr = plkbyt->Flush();
  if (FAILED(hr)) return hr;
  return NewRoot(doc, ppstgOpen);
}

HRESULT StgOpenStorageOnILockBytes(ILockBytes* plkbyt, IStorage*, DWORD grfMode, SNB, DWORD, IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (!plkbyt) return STG_E_INVALIDPOINTER;
  auto doc = std::make_shared<Doc>();
  doc->lockBytes = plkbyt;
  plkbyt->AddRef();
  doc->mode = grfMode;
  // The whole file is read into the tree here; afterwards the lock bytes are not used again until
  // a save or a revert.
  HRESULT hr = doc->Load();
  if (FAILED(hr)) return hr;
  return NewRoot(doc, ppstgOpen);
}

HRESULT StgIsStorageILockBytes(ILockBytes* plkbyt) {
  if (!plkbyt) return STG_E_INVALIDPOINTER;
  BYTE head[8] = {};
  ULONG got = 0;
  ULARGE_INTEGER off;
  off.QuadPart = 0;
  HRESULT hr = plkbyt->ReadAt(off, head, sizeof(head), &got);
  if (FAILED(hr)) return hr;
  // Fewer than 8 bytes is S_FALSE and not an error. Only the signature is looked at, so S_OK does
  // not promise that the file can be opened.
  return got == sizeof(head) && std::memcmp(head, kSignature, 8) == 0 ? S_OK : S_FALSE;
}

HRESULT StgCreateDocfile(const OLECHAR* pwcsName, DWORD grfMode, DWORD, IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (!Writable(grfMode)) return STG_E_INVALIDFLAG;
  auto doc = std::make_shared<Doc>();
  doc->mode = grfMode;
  if (pwcsName) {
    doc->path = PathFromOle(pwcsName);
    if (doc->path.empty()) return STG_E_INVALIDNAME;
    struct stat st{};
    if (!(grfMode & STGM_CREATE) && ::stat(doc->path.c_str(), &st) == 0) return STG_E_FILEALREADYEXISTS;
    // Set only after the check for an existing file; set earlier, the refusal above would make the
    // Doc destructor delete that file.
    doc->deleteOnRelease = (grfMode & STGM_DELETEONRELEASE) != 0;
  } else {
    // No name: a scratch file in the temporary folder, gone with the storage.
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/stgXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    // mkstemp creates the file, which reserves the name. Only the name is needed, as Save then
    // replaces the file by renaming a new one over it.
    int fd = mkstemp(name.data());
    if (fd < 0) return ErrnoToStg(errno);
    ::close(fd);
    doc->path = name.data();
    doc->deleteOnRelease = true;
  }
  doc->root = std::make_shared<Node>();
  doc->root->storage = true;
  // Writes an empty compound file at once, so the path can be opened as a docfile before the first
  // commit.
  HRESULT hr = doc->Save();
  if (FAILED(hr)) return hr;
  return NewRoot(doc, ppstgOpen);
}

HRESULT StgOpenStorage(const OLECHAR* pwcsName, IStorage*, DWORD grfMode, SNB, DWORD, IStorage** ppstgOpen) {
  if (!ppstgOpen) return STG_E_INVALIDPOINTER;
  *ppstgOpen = nullptr;
  if (!pwcsName) return STG_E_INVALIDNAME;
  auto doc = std::make_shared<Doc>();
  doc->mode = grfMode;
  doc->path = PathFromOle(pwcsName);
  if (doc->path.empty()) return STG_E_INVALIDNAME;
  HRESULT hr = doc->Load();
  if (FAILED(hr)) return hr;
  // Set only after a successful load, so a failed attempt to open a file never deletes it.
  doc->deleteOnRelease = (grfMode & STGM_DELETEONRELEASE) != 0;
  return NewRoot(doc, ppstgOpen);
}

HRESULT WriteClassStg(IStorage* pStg, REFCLSID rclsid) {
  if (!pStg) return E_INVALIDARG;
  return pStg->SetClass(rclsid);
}

HRESULT ReadClassStg(IStorage* pStg, CLSID* pclsid) {
  if (!pStg || !pclsid) return E_INVALIDARG;
  // Asking without the name means there is nothing to free. *pclsid is written only on success.
  STATSTG st{};
  HRESULT hr = pStg->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  *pclsid = st.clsid;
  return S_OK;
}
