// The add-in's environment and the two texts it shares with the tray program.
#include "Environment.h"

#include "Exports.h"
#include "Logger.h"
#include "StringUtils.h"
#include "winmap.h"
#include "winsys.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// A handle closed at process end (or when replaced).
class HandleHolder {
 public:
  HandleHolder() = default;
  // Copying is barred because two holders of one handle would both close it.
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  ~HandleHolder() { Reset(nullptr); }
  // Takes ownership of h after closing the handle held so far; null just closes. Do not pass the
  // handle already held, as it would be closed and then kept.
  void Reset(HANDLE h) {
    if (handle_) CloseHandle(handle_);
    handle_ = h;
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// The state behind all the getters below. Only strings has a lock; paths and handles are written
// by InitEnvironment and ResetEnvironment without one, so neither may run while other threads use
// the getters.
struct EnvironmentState {
  std::map<UINT, std::u16string> strings;
  std::u16string baseDir, dataDir, userInfoFile, userPropertiesFile, settingsFile, version;
  HandleHolder statusMutex, statusBlock, messageMutex, messageBlock;
  HandleHolder syncAuto, syncManual, syncDone, stopSync, message;
};

EnvironmentState& State() {
  static EnvironmentState state;
  return state;
}

// LoadResString enters missing ids; the table is otherwise written only by
// InitEnvironment, so a plain lock is enough.
std::mutex gStringsLock;

// Default source, filling out from the built-in table. It cannot fail.
bool BuiltInSource(std::map<UINT, std::u16string>& out) {
  // Enumerated block by block, as string resources are stored.
  const auto& table = Environment::BuiltInStrings();
  std::map<UINT, bool> blocks;
  // A block holds 16 consecutive ids and blocks count from 1: id 122 gives 122 / 16 + 1 = 8, and
  // block 8 covers ids 112 to 127.
  for (const auto& [id, text] : table) blocks[id / 16 + 1] = true;
  for (const auto& [block, unused] : blocks) {
    for (UINT id = (block - 1) * 16; id < block * 16; ++id) {
      auto it = table.find(id);
      // Ids in a block without a text are left out of the result, not entered as empty.
      if (it != table.end()) out[id] = it->second;
    }
  }
  return true;
}

Environment::StringResourceSource& Source() {
  static Environment::StringResourceSource source = BuiltInSource;
  return source;
}

std::u16string Widen(const std::string& utf8) { return FromUtf8(utf8); }

// mkdir makes one level only, so InitEnvironment has to call this for the parent folder before the
// child. Mode 0700 keeps other users out.
void MakeFolder(const std::u16string& path) {
  // An existing folder, or one that cannot be made, is not an error here.
  mkdir(ToUtf8(path).c_str(), 0700);
}

// Copies text and its terminator to the start of the block under its mutex.
void WriteBlock(HANDLE mutex, HANDLE block, size_t blockSize, const std::u16string& text) {
  DWORD wait = WaitForSingleObject(mutex, INFINITE);
  if (wait == WAIT_OBJECT_0) {
    void* view = MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, blockSize);
    if (view) {
      auto* out = static_cast<unsigned char*>(view);
      // Writes each unit low byte first, whatever the machine's byte order: U+0041 becomes 41 00.
      // There is no bounds check here, so callers have to test the text with Fits beforehand.
      for (size_t i = 0; i < text.size(); ++i) {
        out[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
      }
      out[2 * text.size()] = out[2 * text.size() + 1] = 0;
      UnmapViewOfFile(view);
    }
    ReleaseMutex(mutex);
  } else if (wait == WAIT_ABANDONED_0) {
    // A wait that ends as abandoned still gives this thread the mutex, so it must be released or
    // the other side would wait for ever. The block is left as it is.
    ReleaseMutex(mutex);
  }
}

// Counts UTF-16 units plus the terminator: a block of 512 bytes takes 255 units, as (255 + 1) * 2
// = 512, and 256 are refused.
bool Fits(const std::u16string& text, size_t blockSize) { return (text.size() + 1) * 2 <= blockSize; }

std::u16string ReadBlock(HANDLE mutex, HANDLE block, size_t blockSize) {
  std::u16string text;
  DWORD wait = WaitForSingleObject(mutex, INFINITE);
  // An abandoned mutex is owned by this thread as well, so reading goes on and the release below
  // applies. Any other result means no ownership, and the text stays empty.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) return text;
  if (void* view = MapViewOfFile(block, FILE_MAP_READ, 0, 0, blockSize)) {
    auto* in = static_cast<const unsigned char*>(view);
    // Bounded by the block: a text without terminator ends at its end.
    for (size_t i = 0; i + 1 < blockSize; i += 2) {
      char16_t c = static_cast<char16_t>(in[i] | (in[i + 1] << 8));
      if (c == 0) break;
      text += c;
    }
    UnmapViewOfFile(view);
  }
  ReleaseMutex(mutex);
  return text;
}

}  // namespace

namespace Environment {

namespace {
std::string& Suffix() {
  static std::string suffix;
  return suffix;
}
}  // namespace

// Has to be set before InitEnvironment, which builds the kernel object names as it creates them.
// Two processes share the blocks and events only when their suffixes are equal.
void SetObjectNameSuffix(const std::string& suffix) { Suffix() = suffix; }
std::string ObjectName(const std::string& name) { return name + Suffix(); }

// Takes effect at the next InitEnvironment, as texts already loaded stay. An empty source brings
// the built-in one back; the former source is returned so that the caller can restore it.
StringResourceSource SetStringResourceSource(StringResourceSource source) {
  StringResourceSource previous = Source();
  Source() = source ? std::move(source) : StringResourceSource(BuiltInSource);
  return previous;
}

// Closes the handles and empties texts and paths. The string source, the name suffix and the
// installed key store are left alone.
void ResetEnvironment() {
  EnvironmentState& s = State();
  for (HandleHolder* h : {&s.statusMutex, &s.statusBlock, &s.messageMutex, &s.messageBlock, &s.syncAuto,
                          &s.syncManual, &s.syncDone, &s.stopSync, &s.message})
    h->Reset(nullptr);
  std::lock_guard<std::mutex> lock(gStringsLock);
  s.strings.clear();
  s.baseDir.clear();
  s.dataDir.clear();
  s.userInfoFile.clear();
  s.userPropertiesFile.clear();
  s.settingsFile.clear();
  s.version.clear();
}

}  // namespace Environment

// The order matters: strings come first because error reports and the version text are read from
// them, and paths come before the key store, which reads its file name from here. A failure
// returns false and leaves what was set up to that point; a further call replaces handles instead
// of leaking them.
bool InitEnvironment(HINSTANCE) {
  EnvironmentState& s = State();

  // 1. String table.
  {
    std::lock_guard<std::mutex> lock(gStringsLock);
    s.strings.clear();
    // The source runs with gStringsLock held, so it must not call LoadResString, which would wait
    // for the same lock.
    if (!Source()(s.strings)) {
      // With no string table loaded, the text has to be fixed here.
      MessageBoxA(nullptr, "Tidewell: Error syncing your calendar.", "Error", MB_TASKMODAL);
      return false;
    }
  }

  // 2. The local application-data folder.
  char local[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, local))) {
    ReportError(ERROR_CODE_APPDATA_FOLDER);
    return false;
  }
  std::u16string root = Widen(local);

  // 3. Folders.
  MakeFolder(root + u"/Kelvane");
  MakeFolder(root + u"/Kelvane/Tidewell");
  std::u16string base = root + u"/Kelvane/Tidewell/";
  MakeFolder(base + u"logs");
  MakeFolder(base + u"data_files");

  // 4. Paths and version.
  s.baseDir = base;
  s.dataDir = base + u"data_files/";
  s.userInfoFile = base + u"data_files/user_info_2.txt";
  s.userPropertiesFile = base + u"data_files/user_properties.txt";
  s.settingsFile = base + u"data_files/settings.txt";
  // LoadResString takes gStringsLock itself, which is why step 1 holds it in a scope of its own.
  s.version = LoadResString(IDS_VERSION);

  // 5. The two shared blocks with their mutexes (opened when the tray
  // program made them first).
  s.statusMutex.Reset(CreateMutexA(nullptr, FALSE, Environment::ObjectName(TASKBAR_STATUS_MUTEX_NAME).c_str()));
  if (!s.statusMutex.get()) {
    ReportError(ERROR_CODE_STATUS_MUTEX);
    return false;
  }
  // INVALID_HANDLE_VALUE asks for shared memory backed by the paging file instead of a file on
  // disk.
  s.statusBlock.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, TASKBAR_STATUS_BLOCK_SIZE,
                                         FromUtf8(Environment::ObjectName(TASKBAR_STATUS_BLOCK_NAME)).c_str()));
  if (!s.statusBlock.get()) {
    ReportError(ERROR_CODE_STATUS_BLOCK);
    return false;
  }
  s.messageMutex.Reset(CreateMutexA(nullptr, FALSE, Environment::ObjectName(TRAY_MESSAGE_MUTEX_NAME).c_str()));
  if (!s.messageMutex.get()) {
    ReportError(ERROR_CODE_MESSAGE_MUTEX);
    return false;
  }
  s.messageBlock.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, TRAY_MESSAGE_BLOCK_SIZE,
                                          FromUtf8(Environment::ObjectName(TRAY_MESSAGE_BLOCK_NAME)).c_str()));
  if (!s.messageBlock.get()) {
    ReportError(ERROR_CODE_MESSAGE_BLOCK);
    return false;
  }

  // 6. Events.
  struct {
    HandleHolder* holder;
    const char* name;
    // TRUE for the stop event alone: it stays set until it is reset, so each waiter sees it. The
    // others reset themselves after releasing one waiter.
    BOOL manualReset;
  } events[] = {
      {&s.syncAuto, SYNC_AUTO_EVENT_NAME, FALSE},   {&s.syncManual, SYNC_MANUAL_EVENT_NAME, FALSE},
      {&s.syncDone, SYNC_DONE_EVENT_NAME, FALSE},   {&s.stopSync, STOP_SYNC_EVENT_NAME, TRUE},
      {&s.message, TRAY_MESSAGE_EVENT_NAME, FALSE},
  };
  for (auto& e : events) {
    e.holder->Reset(CreateEventA(nullptr, e.manualReset, FALSE, Environment::ObjectName(e.name).c_str()));
    if (!e.holder->get()) {
      LogMessage(Logger::SEVERE, std::string("Unable to CreateEvent ") + e.name);
      ReportError(ERROR_CODE_EVENTS);
      return false;
    }
  }

  // 7. The process-wide key store (installed by its construction).
  new calendar_tidelink_addin::Exports::ExportsKeyStore();
  return true;
}

// A missing id gives an empty text. The lookup can insert that entry, so even a read needs the
// lock; the text is returned by value, so nothing refers to the table once the lock is gone.
std::u16string LoadResString(UINT id) {
  std::lock_guard<std::mutex> lock(gStringsLock);
  return State().strings[id];
}

// Fills the first %d only; a text without one comes back unchanged. With code 7, "code: %d."
// becomes "code: 7."
std::u16string FormatErrorMessage(int code) {
  std::u16string text = LoadResString(IDS_ERROR_SYNCING);
  size_t at = text.find(u"%d");
  if (at != std::u16string::npos) text.replace(at, 2, IntToString(code));
  return text;
}

void ReportError(int code) { PostTrayMessage(FormatErrorMessage(code)); }

void SetTaskbarStatus(const std::u16string& text) {
  // A text too long for the block is dropped whole, not cut, and the former status stays.
  if (!Fits(text, TASKBAR_STATUS_BLOCK_SIZE)) return;
  WriteBlock(State().statusMutex.get(), State().statusBlock.get(), TASKBAR_STATUS_BLOCK_SIZE, text);
}

// The block is written before the event is set, so a waiter that wakes finds the new text. There
// is one slot: a second message replaces one not yet read.
void PostTrayMessage(const std::u16string& text) {
  if (!Fits(text, TRAY_MESSAGE_BLOCK_SIZE)) return;
  WriteBlock(State().messageMutex.get(), State().messageBlock.get(), TRAY_MESSAGE_BLOCK_SIZE, text);
  if (HANDLE e = State().message.get()) SetEvent(e);
}

std::u16string ReadTaskbarStatus() {
  return ReadBlock(State().statusMutex.get(), State().statusBlock.get(), TASKBAR_STATUS_BLOCK_SIZE);
}

std::u16string ReadTrayMessage() {
  return ReadBlock(State().messageMutex.get(), State().messageBlock.get(), TRAY_MESSAGE_BLOCK_SIZE);
}

// When uname fails both numbers stay 0 and the text is "Win-0.0/SP-0.0"; a release without a dot
// leaves just the minor number at 0.
std::u16string GetSystemVersionText() {
  int major = 0, minor = 0;
  struct utsname name {};
  if (uname(&name) == 0) {
    std::string release = name.release;
    major = ParseInt(release);
    size_t dot = release.find('.');
    if (dot != std::string::npos) minor = ParseInt(release.substr(dot + 1));
  }
  return u"Win-" + IntToString(major) + u"." + IntToString(minor) + u"/SP-0.0";
}

// The version part is empty until InitEnvironment has run.
std::u16string GetUserAgent() { return u"Kelvane-Tarvel-" + GetVersionText() + u" " + GetSystemVersionText(); }

std::u16string GetAliveEventName() { return u"KVSYNCER_EVENT_OL_ALIVE"; }

std::u16string GetBaseDir() { return State().baseDir; }
// Before InitEnvironment this stays empty, so that callers do not get a relative "logs". Unlike
// the data folder's path, it has no slash at the end.
std::u16string GetLogsDir() { return State().baseDir.empty() ? std::u16string() : State().baseDir + u"logs"; }
std::u16string GetDataFilesDir() { return State().dataDir; }
std::u16string GetUserInfoFile() { return State().userInfoFile; }
std::u16string GetUserPropertiesFile() { return State().userPropertiesFile; }
std::u16string GetSettingsFile() { return State().settingsFile; }
std::u16string GetVersionText() { return State().version; }

// This and the four getters below lend their handles: null before InitEnvironment, closed by
// ResetEnvironment, and not for callers to close.
HANDLE GetSyncAutoEvent() { return State().syncAuto.get(); }
HANDLE GetSyncManualEvent() { return State().syncManual.get(); }
HANDLE GetSyncDoneEvent() { return State().syncDone.get(); }
HANDLE GetStopSyncEvent() { return State().stopSync.get(); }
HANDLE GetTrayMessageEvent() { return State().message.get(); }
