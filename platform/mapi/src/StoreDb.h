// A message store: one SQLite database per store file.
#pragma once

#include "Props.h"
#include "StoredForm.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace pwmapi {
class WalCheckpointer;
class Stmt;
}

namespace pwmapi {

struct DbObject {
  int64_t id = 0;
  ULONG kind = 0;  // MAPI_STORE, MAPI_FOLDER, MAPI_MESSAGE
  int64_t parent = 0;
  int64_t version = 0;
  PropBag props;
};

class StoreDb {
 public:
  // One connection per store file per process.
  static std::shared_ptr<StoreDb> Open(const std::string& path, HRESULT* hr);
  // Creates a new store file with its folders.
  static HRESULT Create(const std::string& path, const std::string& displayName, const std::string& providerUid,
                        std::string* uidOut);
  ~StoreDb();

  const std::string& Uid() const { return uid_; }
  const std::string& Signature() const { return signature_; }
  const std::string& Path() const { return path_; }
  std::recursive_mutex& Mutex() { return mu_; }

  static const int64_t kStoreObject = 1;
  static const int64_t kRootFolder = 2;

  bool Load(int64_t id, DbObject& out, std::string* extra = nullptr);
  // A message's parts (recipients, attachments) read from its row; large
  // parts are read in pieces, each value once into its own place.
  bool LoadParts(int64_t id, MsgData& parts);
  // An object and, when it is a message, its parts, as of one write: one
  // read of its row where the parts are small. MAPI_E_NOT_FOUND as Load
  // fails, MAPI_E_CORRUPT_DATA as LoadParts does.
  HRESULT LoadWithParts(int64_t id, DbObject& out, MsgData& parts);
  std::vector<DbObject> Children(int64_t parent, ULONG kind);
  // The children of a folder as table rows, one at a time in id order: the
  // message text read only in part, as a table shows it (kRowText characters
  // or bytes), and with `keep` only the properties it names.
  void EachRow(int64_t parent, ULONG kind, const PropIdList* keep, const std::function<void(DbObject&)>& fn);
  // The same for the children whose ids lie in [from, to].
  void EachRowIn(int64_t parent, ULONG kind, int64_t from, int64_t to, const PropIdList* keep,
                 const std::function<void(DbObject&)>& fn);
  static const size_t kRowText = 255;
  bool HasChildren(int64_t parent, ULONG kind);
  int64_t Count(int64_t parent, ULONG kind, bool unreadOnly = false);
  // The id of the folder under parent with this display name (A-Z folded),
  // other than except; 0 when the name is free.
  int64_t FolderNamed(int64_t parent, const std::u16string& name, int64_t except = 0);
  // Writes; each logs a change for the folders named.
  HRESULT Insert(ULONG kind, int64_t parent, const PropBag& props, const std::string* extra, int64_t* idOut,
                 const std::vector<int64_t>& touched);
  HRESULT Update(int64_t id, const PropBag& props, const std::string* extra, const std::vector<int64_t>& touched);
  // A message with its parts: large parts are written into the row in
  // pieces, never whole in memory beside the message. MAPI_E_OBJECT_DELETED
  // when the parent is no folder (any more).
  HRESULT InsertMessage(int64_t parent, const PropBag& props, const MsgData& parts, int64_t* idOut,
                        const std::vector<int64_t>& touched);
  HRESULT UpdateMessage(int64_t id, const PropBag& props, const MsgData& parts, const std::vector<int64_t>& touched);
  HRESULT Delete(int64_t id, const std::vector<int64_t>& touched);
  HRESULT Move(int64_t id, int64_t newParent, const PropBag& props, const std::vector<int64_t>& touched);  // folders: with everything below
  int64_t LastSeq();
  std::set<int64_t> ChangedFolders(int64_t since, int64_t* last);
  // The objects written under a folder after the change `since`, up to
  // *last; false when a change of that folder does not name its object.
  bool ChangedObjects(int64_t folder, int64_t since, int64_t* last, std::set<int64_t>* objects);
  // The same for a reader that keeps its own copy of a folder's contents and
  // comes back with a position the log gave it earlier: also false when
  // `since` lies beyond the log's end or before what the log still holds.
  bool ChangedObjectsSince(int64_t folder, int64_t since, int64_t* last, std::set<int64_t>* objects);
  // One child of a folder; false when it is gone or elsewhere.
  bool LoadChild(int64_t id, int64_t parent, ULONG kind, DbObject& out, bool asRow = false,
                 const PropIdList* keep = nullptr);
  bool Exists(int64_t id);
  bool IsFolder(int64_t id);
  // A quick look for a new message of a folder: the last folder found here
  // stays known until this process deletes anything. A folder another
  // process deleted meanwhile is found out by the save (InsertMessage looks
  // under its write lock).
  bool IsKnownFolder(int64_t id);
  // When the folder's contents or properties last changed (FILETIME); never
  // the same for two changes of one store. 0 when the log has no time.
  int64_t LastCommitTime(int64_t folder);
  std::string Meta(const std::string& key);
  void SetMeta(const std::string& key, const std::string& value);
  // Named properties.
  HRESULT IdFromName(const MAPINAMEID& name, bool create, ULONG* id);
  bool NameFromId(ULONG id, GUID& guid, ULONG& kind, LONG& lid, std::u16string& name);
  std::vector<ULONG> AllNamedIds();
  bool Begin();
  bool Commit();
  void Rollback();

  // Grouped commits. While a thread defers its commits, its writes stay in
  // the store's open transaction (the group), which other threads' writes
  // join; the group is committed by CommitGroups, or by the next write of a
  // thread that does not defer (with that write). A write that fails inside
  // a group takes back only its own changes. Until the group is committed,
  // the change log read for notifications ends where the group began, so
  // that no notice tells of a change that may still be taken back.
  static void DeferCommits(bool defer);
  static bool CommitsDeferred();
  // Commits the group of every open store. Fails when a group was lost
  // since the last call (taken back by a failed commit or a failed write):
  // none of the writes deferred since then are kept then.
  static HRESULT CommitGroups();

 private:
  StoreDb() = default;
  HRESULT CommitGroup();
  // A failed statement may have ended the whole transaction: the group is
  // lost then.
  void CheckGroup();
  // Wakes the notification pump unless the change waits in a group.
  void Wake();
  HRESULT LogChanges(const std::vector<int64_t>& folders, int64_t object);
  // A row's stored form and summary, made before the store's lock is taken.
  struct RowForms {
    explicit RowForms(const PropBag& props);
    std::string stored, summary;
  };
  HRESULT InsertRow(ULONG kind, int64_t parent, const PropBag& props, const RowForms& forms, const std::string* extra,
                    const MsgData* parts, int64_t* idOut, const std::vector<int64_t>& touched);
  HRESULT UpdateRow(int64_t id, const PropBag& props, const RowForms& forms, const std::string* extra,
                    const MsgData* parts, const std::vector<int64_t>& touched);
  bool Migrate();
  typedef void (*ColumnBinder)(Stmt& s, int index, ULONG kind, const PropBag& props);
  bool AddDerivedColumn(const char* column, const char* type, ULONG kind, ColumnBinder bind);
  bool FillSummaries();
  bool WriteSummary(int64_t id, const PropBag& props);
  bool WriteSummaryForm(int64_t id, const std::string& summary);
  // A row's properties from its summary when that holds them, else from
  // its stored form.
  bool RowProps(int64_t id, const std::string* summary, const PropIdList* keep, PropBag& props);
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::mutex namesMu_;
  std::map<std::string, ULONG> nameIds_;  // named-property ids found so far
  std::string uid_, signature_, path_;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  bool groupOpen_ = false;    // a transaction holds deferred writes
  bool groupLost_ = false;    // a group was taken back since CommitGroups last ran
  bool inSavepoint_ = false;  // the write under way joined the group
  int64_t groupSeq_ = 0;      // the last change committed before the group
  int64_t knownFolder_ = 0;   // IsKnownFolder's folder; 0 once anything is deleted
  // The folder an item of the open group went into, and that group: while
  // the group's transaction stands no other connection writes, so the folder
  // is still there for the group's next item (0 once anything is deleted).
  int64_t groupFolder_ = 0;
  uint64_t groupNumber_ = 0, groupFolderOf_ = 0;
};

}  // namespace pwmapi
