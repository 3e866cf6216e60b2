// Watching the local folders of the active partnership for changes made by
// the user or other programs: a contents sink per selected folder (and a
// hierarchy sink where the pair includes subfolders) wakes the auto-sync
// trigger. The program's own writes hold the item-change mutex together
// with their cache update, and the contents sink takes the same mutex before
// it compares a changed item with the cache, so those writes never signal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "CMAPITableWalker.h"
#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderCache.h"
#include "Settings.h"
#include "SynchronizerContext.h"
#include "SynchronizerThreads.h"
#include "VmIMAPIFolder.h"
#include "VmMAPIEventSinkOnTableT.h"
#include "VmSBinary.h"

// Instance keys of a contents table's rows and their entry ids.
class CContentsTable : public CRefCountedT<FreeThreadedModel> {
 public:
  void Set(const VmSBinary& instanceKey, const VmSBinary& entryId);
  // Empty when the key is unknown.
  VmSBinary Find(const VmSBinary& instanceKey);
  void Empty();
  size_t GetCount();

 private:
  // A folder's table has a row per item, and its items' rows mostly have one
  // shape: a key of 8 bytes and an entry id of 28 whose first 20 bytes are
  // those of the folder's other items (the store's). Such a row is the key
  // and the entry id's last 8 bytes in an open-addressing table (16 bytes a
  // row, the shared bytes held once); a key of all zero bytes marks a free
  // slot.
  static constexpr size_t kKeySize = 8, kEntryIdSize = 28, kSharedSize = 20;
  struct SSlot {
    uint64_t key;
    uint64_t tail;
  };
  // The key as a number, or 0 when it is not of that shape.
  static uint64_t CompactKey(const VmSBinary& instanceKey);
  size_t Home(uint64_t key) const;
  // The slot of the key, or of where it would go.
  size_t Probe(uint64_t key) const;
  void PutSlot(uint64_t key, uint64_t tail);
  void EraseSlot(uint64_t key);

  // Rows of any other shape are one string each: the key's length (one
  // byte), the key's bytes, then the entry id's bytes. The set hashes and
  // compares the key part alone.
  struct SKeyOf {
    using is_transparent = void;
    // Not throwing, so the set keeps no hash beside each row.
    static std::string_view Key(std::string_view row) noexcept {
      return std::string_view(row.data() + 1, static_cast<unsigned char>(row[0]));
    }
    size_t operator()(std::string_view row) const noexcept { return std::hash<std::string_view>()(Key(row)); }
    bool operator()(std::string_view a, std::string_view b) const noexcept { return Key(a) == Key(b); }
  };
  // False for what cannot be a key (too long for the length byte).
  static bool Row(const VmSBinary& instanceKey, const VmSBinary* entryId, std::string& row);

  std::mutex m_lock;
  std::string m_shared;  // the first bytes of the compact rows' entry ids; empty while there are none
  std::vector<SSlot> m_slots;
  size_t m_compact = 0;  // slots in use
  std::unordered_set<std::string, SKeyOf, SKeyOf> m_rows;
};

typedef CRefCountPtr<CContentsTable> CContentsTablePtr;

namespace EventSinks {

class CContentsTableWalker : public CMAPITableWalker {
 public:
  CContentsTableWalker(IMAPITable* table, const CContentsTablePtr& contents);
  bool OnRow(LPSRow row) override;

 private:
  CContentsTablePtr m_contents;
};

class CMapiEventSink : public VmMAPIEventSinkOnTableT<SErrorTraitsDefault> {
 public:
  CMapiEventSink(const VmIMAPIFolder& folder, const CFolderCachePtr& cache,
                 const Sync::CAutoSyncTriggerThreadPtr& trigger);
  ~CMapiEventSink() override;

  void Advise() override;
  void OnRowAdded(VmIMessage item, VmSBinary indexKey, VmSBinary entryId) override;
  void OnRowModified(VmIMessage item, VmSBinary indexKey, VmSBinary entryId) override;
  void OnRowDeleted(VmSBinary indexKey) override;
  void OnTableReloaded() override;
  // A batch of notifications is compared with the cache under one hold of
  // the item-change mutex, not one per row: the program's writers wait for
  // the window's thread once per batch.
  ULONG OnTableNotify(ULONG count, LPNOTIFICATION notifications) override;
  // Decides from the row when it carries the entry id, the modification
  // time and the flags (the columns Advise asks for), without opening the
  // item: a received item is then not read back whole on this thread while
  // the store is being written.
  void OnRowChanged(bool added, const SRow& row, VmSBinary indexKey) override;

  // Signals when the message is new to the cache or its modification time
  // or read state differ from the cached ones.
  void ScheduleSynchroIfNecessary(VmIMessage& message);
  void ScheduleSynchroIfNecessary(const VmSBinary& entryId, const FILETIME& modified, bool read);
  CContentsTablePtr GetContentsTable() const { return m_contents; }
  // For a folder that has no cache yet (never synchronised since the
  // partnership was made): the cache is looked for again at each change,
  // and until it exists every added or changed item is new to it.
  void SetCacheSource(std::function<CFolderCachePtr()> source) { m_cacheSource = std::move(source); }

 private:
  void Signal();
  CFolderCachePtr GetCache();

  // True while a batch holds the item-change mutex (the delivering thread
  // only).
  bool m_inBatch = false;

  Sync::CAutoSyncTriggerThreadPtr m_trigger;
  CFolderCachePtr m_cache;
  std::function<CFolderCachePtr()> m_cacheSource;
  CContentsTablePtr m_contents;
};

typedef CRefCountPtr<CMapiEventSink> CMapiEventSinkPtr;

class CHierarchyEventSink : public CRefCountedT<FreeThreadedModel> {
 public:
  CHierarchyEventSink(const VmIMAPIFolder& folder, const Sync::CSynchroIndicatorPtr& indicator,
                      const Sync::CAutoSyncTriggerThreadPtr& trigger, Error::IVmLogFile* log);
  ~CHierarchyEventSink() override;

  void Advise();
  void Unadvise();
  virtual void OnRowModified(VmIMAPIFolder folder, const VmSBinary& instanceKey, const VmSBinary& entryId);
  virtual void OnRowDeleted(const VmSBinary& instanceKey);
  virtual void OnTableChanged();
  bool IsAdvised() const { return m_connection != 0; }

 private:
  static LONG NotifyCallback(LPVOID context, ULONG count, LPNOTIFICATION notifications);
  static void Dispatch(CHierarchyEventSink* sink, ULONG count, LPNOTIFICATION notifications);
  void SignalUnlessRunning();

  Sync::CSynchroIndicatorPtr m_indicator;
  Sync::CAutoSyncTriggerThreadPtr m_trigger;
  VmIMAPIFolder m_folder;
  CComPtr<IMAPITable> m_table;
  CComPtr<IMAPIAdviseSink> m_adviseSink;
  ULONG_PTR m_connection = 0;
  std::string m_displayName;
  Error::IVmLogFile* m_log;
};

typedef CRefCountPtr<CHierarchyEventSink> CHierarchyEventSinkPtr;

class CMapiEventSinksContainer : public CRefCountedT<FreeThreadedModel> {
 public:
  CMapiEventSinksContainer(const Sync::CSynchronizerContextPtr& context, const Sync::CAutoSyncTriggerThreadPtr& trigger,
                           const CSettingsPtr& settings);
  ~CMapiEventSinksContainer() override;

  // With autosync on, advises the sinks of the active partnership's folders;
  // sinks of folders no longer watched are dropped. When the watched folders
  // are the ones already watched, the sinks stay as they are. Reloads from
  // several threads are serialised.
  void Reload();
  void Clear();

  size_t GetContentsSinkCount();
  size_t GetHierarchySinkCount();
  std::vector<CMapiEventSinkPtr> GetContentsSinks();

 private:
  void Visit(const CFolderAssocDescNode& node, const std::string& profile);

  std::recursive_mutex m_lock;
  std::vector<CMapiEventSinkPtr> m_contentsSinks;
  Sync::CSynchronizerContextPtr m_context;
  Sync::CAutoSyncTriggerThreadPtr m_trigger;
  CSettingsPtr m_settings;
  std::vector<CHierarchyEventSinkPtr> m_hierarchySinks;
  // "profile|entry id|+ or -" of every folder that has its sinks.
  std::vector<std::string> m_watched;
};

typedef CRefCountPtr<CMapiEventSinksContainer> CMapiEventSinksContainerPtr;

}  // namespace EventSinks
