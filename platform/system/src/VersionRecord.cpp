// Reads the version record note from an ELF file. The file is untrusted:
// every offset and size is checked against the file before it is used.
#include "Internal.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kNoteType = 0x5057;
// The array's size counts the terminating NUL, as an ELF note's name size does: 9 bytes here,
// padded to 12 in the file.
constexpr char kOwner[] = "Pairwell";
constexpr uint64_t kMaxNoteBlock = 1 << 20;  // a note section larger than this is not ours

// Owns the descriptor, so pass it by reference; a copy would close it a second time. A failed open
// or anything but a regular file leaves the size at 0, which makes Read refuse any non-empty
// range.
class File {
 public:
  explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  uint64_t size() const { return size_; }
  bool Read(uint64_t offset, uint64_t length, void* out) const {
    // Written as a subtraction because offset + length could wrap around for large values from the
    // file.
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    auto* p = static_cast<char*>(out);
    while (length > 0) {
      ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
      // Zero bytes means the file became shorter after its size was taken.
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// Rounds up to a multiple of 4: 9 becomes 12 and 12 stays. The 64-bit type keeps a 32-bit size
// near its maximum from wrapping to 0.
uint64_t Align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// Parses a note block; true when it holds our record.
bool ParseNotes(const std::vector<unsigned char>& block, Platform::VersionRecord& out) {
  uint64_t pos = 0;
  while (block.size() - pos >= 12) {
    uint32_t namesz, descsz, type;
    std::memcpy(&namesz, &block[pos], 4);
    std::memcpy(&descsz, &block[pos + 4], 4);
    std::memcpy(&type, &block[pos + 8], 4);
    pos += 12;
    uint64_t nameEnd = pos + Align4(namesz);
    if (nameEnd > block.size()) return false;
    uint64_t descEnd = nameEnd + Align4(descsz);
    if (descEnd > block.size() && nameEnd + descsz > block.size()) return false;
    // The size is compared first, so memcmp runs only when the whole owner name lies within the
    // block.
    bool ours = type == kNoteType && namesz == sizeof kOwner && std::memcmp(&block[pos], kOwner, sizeof kOwner) == 0;
    if (ours) {
      const unsigned char* d = block.data() + nameEnd;
      if (descsz < 8) return false;
      uint16_t v[4];
      std::memcpy(v, d, 8);
      out.major = v[0];
      out.minor = v[1];
      out.patch = v[2];
      out.build = v[3];
      std::string* texts[] = {&out.productName, &out.companyName, &out.fileDescription, &out.productVersion};
      // The texts follow the four 16-bit numbers back to back, each ended by a NUL. If the first
      // is "App", it starts at 8 and the second at 12.
      uint64_t at = 8;
      for (std::string* t : texts) {
        // The search stops at the descriptor's end, so a missing text or terminator fails the
        // record. Some fields of out may be filled by then.
        const void* nul = at < descsz ? std::memchr(d + at, '\0', descsz - at) : nullptr;
        if (!nul) return false;
        uint64_t len = static_cast<uint64_t>(static_cast<const unsigned char*>(nul) - (d + at));
        t->assign(reinterpret_cast<const char*>(d + at), len);
        at += len + 1;
      }
      return true;
    }
    pos = descEnd;
  }
  return false;
}

// The 32-bit and 64-bit ELF structures share field names but not widths, so one body serves both.
template <class Ehdr, class Shdr, class Phdr>
bool Scan(const File& f, Platform::VersionRecord& out) {
  Ehdr eh;
  if (!f.Read(0, sizeof eh, &eh)) return false;
  auto tryBlock = [&](uint64_t offset, uint64_t size) {
    // The size is limited before the vector is allocated, since it comes straight from the file.
    if (size == 0 || size > kMaxNoteBlock || offset > f.size() || size > f.size() - offset) return false;
    std::vector<unsigned char> block(size);
    if (!f.Read(offset, size, block.data())) return false;
    // Parsed into a local record, so the caller's one changes only on success.
    Platform::VersionRecord r;
    if (!ParseNotes(block, r)) return false;
    out = r;
    return true;
  };
  // Sections first (the note's own section), then the PT_NOTE segments of a
  // stripped file without section headers.
  if (eh.e_shoff != 0 && eh.e_shnum != 0 && eh.e_shentsize >= sizeof(Shdr)) {
    for (uint32_t i = 0; i < eh.e_shnum; ++i) {
      Shdr sh;
      // The stride is the entry size stated in the header, which may exceed the structure. A
      // failed read ends this pass only; the program headers are still tried.
      if (!f.Read(eh.e_shoff + static_cast<uint64_t>(i) * eh.e_shentsize, sizeof sh, &sh)) break;
      if (sh.sh_type == SHT_NOTE && tryBlock(sh.sh_offset, sh.sh_size)) return true;
    }
  }
  // Also reached when section headers exist but none of them led to a record.
  if (eh.e_phoff != 0 && eh.e_phnum != 0 && eh.e_phentsize >= sizeof(Phdr)) {
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
      Phdr ph;
      if (!f.Read(eh.e_phoff + static_cast<uint64_t>(i) * eh.e_phentsize, sizeof ph, &ph)) break;
      if (ph.p_type == PT_NOTE && tryBlock(ph.p_offset, ph.p_filesz)) return true;
    }
  }
  return false;
}

}  // namespace

bool Platform::ReadVersionRecord(const std::string& file, VersionRecord& out) {
  File f(file);
  unsigned char ident[EI_NIDENT];
  if (!f.Read(0, sizeof ident, ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
  // Our binaries are little-endian; another byte order is not ours to read.
  if (ident[EI_DATA] != ELFDATA2LSB) return false;
  if (ident[EI_CLASS] == ELFCLASS64) return Scan<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr>(f, out);
  if (ident[EI_CLASS] == ELFCLASS32) return Scan<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr>(f, out);
  return false;
}
