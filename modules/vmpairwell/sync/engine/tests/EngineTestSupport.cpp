/*
 * Keeps a message store in memory, made of folders that hold item descriptors and bodies in maps,
 * and records what an engine host reports so tests can look at it afterwards. Folders reach their
 * store through a bare pointer, and the store keeps parent and child links as entry ids, so
 * lookups go back through its folder map. Folder items are guarded by the folder's lock, the
 * folder map by the store's, and the view's lists by a third lock that must not be taken twice.
 * Tests arm failures by setting counters or flags before the engine calls in. The engine wrapper
 * joins a host to a view and stops the host before letting the view go.
 */
#include "EngineTestSupport.h"

#include "VmExceptionMAPI.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Hints.h"
#include "StoreText.h"
#include "SynchronizerContext.h"
#include "TestHome.h"
#include "VmExceptionText.h"

namespace {
// Empty until SetUp has run, so Home() is of use only after the environment has started.
std::string g_home;
}

void TempHomeEnvironment::SetUp() {
  g_home = Testing::MakeTestHome("vmsync-test");
  // A fatal assertion leaves SetUp at once and marks the run as failed.
  ASSERT_FALSE(g_home.empty());
}

void TempHomeEnvironment::TearDown() { Testing::RemoveTestHome(g_home); }

std::string TempHomeEnvironment::Home() { return g_home; }

// ---------------------------------------------------------------- folder
CItemDescPtr CFakeFolder::AddItem(const std::string& subject, int64_t t, const std::string& body) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  VmGuid id;
  CItemDescPtr desc(new CItemDesc(subject, id, m_id + "-E" + std::to_string(m_items.size()), t, t, 0, true,
                                  CItemActivitiesListPtr(new CItemActivitiesList())));
  // The map and the caller share one descriptor, so a change made through the returned pointer
  // also changes the folder's item.
  m_items[id] = desc;
  // An empty body is replaced: subject "A" without a body stores "body of A".
  m_bodies[id] = body.empty() ? "body of " + subject : body;
  return desc;
}

void CFakeFolder::Touch(const VmGuid& id, int64_t t) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = m_items.find(id);
  // An unknown id is ignored and creates no item.
  if (it == m_items.end()) return;
  it->second->SetModificationTime(t);
  it->second->SetSourceModificationTime(t);
  // Items compare by source time plus offset, so an offset left from an earlier exchange would
  // shift the new version: t = 200 with a leftover 3 would count as 203.
  it->second->SetClockOffset(0);
}

std::string CFakeFolder::Body(const VmGuid& id) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Looking the id up with count first keeps the index operator from adding an empty body for an
  // unknown id.
  return m_bodies.count(id) ? m_bodies[id] : std::string();
}

std::vector<std::string> CFakeFolder::Subjects() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The map is ordered by id, so the subjects are sorted to give a stable list; a multiset keeps
  // equal subjects apart.
  std::multiset<std::string> sorted;
  for (auto& entry : m_items) sorted.insert(entry.second->GetSubject());
  return std::vector<std::string>(sorted.begin(), sorted.end());
}

size_t CFakeFolder::Count() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_items.size();
}

CFolderDescPtr CFakeFolder::GetFolderDesc() {
  return CFolderDescPtr(new CFolderDesc(m_id, m_name, !m_children.empty(), m_kind));
}

// Only notes the offset for the test to read; the items stay as they are.
void CFakeFolder::RefreshMetadata(int64_t clockOffset) { m_lastRefreshOffset = clockOffset; }

CItemsContainerPtr CFakeFolder::GetItems() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::vector<CItemDescPtr> items;
  for (auto& entry : m_items) items.push_back(entry.second);
  return CItemsContainerPtr(new CItemsContainer(items));
}

CRefCountPtr<VmMemoryBuffer> CFakeFolder::GetItemData(const VmGuid& itemId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CRefCountPtr<VmMemoryBuffer> buffer(new VmMemoryBuffer());
  auto it = m_bodies.find(itemId);
  // An id without a body yields an empty buffer, not a null pointer.
  if (it != m_bodies.end()) buffer->Write(it->second.data(), static_cast<DWORD>(it->second.size()));
  return buffer;
}

bool CFakeFolder::DeleteItemById(const VmGuid& itemId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_bodies.erase(itemId);
  auto it = m_items.find(itemId);
  if (it == m_items.end()) return false;
  // Kept as the real folder cache keeps it: a removal of an exchanged item.
  if (it->second->GetActivities()->HasAnyExchange()) m_removed[itemId] = it->second;
  // Must follow the copy into m_removed, since the iterator is dead after the erase. An item that
  // was never exchanged leaves no trace.
  m_items.erase(it);
  return true;
}

std::set<VmGuid> CFakeFolder::GetRemovedItemIds() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  std::set<VmGuid> ids;
  for (auto& entry : m_removed) ids.insert(entry.first);
  return ids;
}

bool CFakeFolder::WasItemRemoved(const VmGuid& itemId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_removed.count(itemId) != 0;
}

void CFakeFolder::ForgetRemovedItems(const std::string& partner, const std::set<VmGuid>& partnerIds) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (auto it = m_removed.begin(); it != m_removed.end();) {
    // A partner that no longer lists the item needs no reminder of its removal. With exchanges
    // recorded for A and B, a call for A without this id drops A's record, and the entry stays for
    // B.
    if (!partnerIds.count(it->first)) it->second->GetActivities()->RemovePartner(partner);
    if (it->second->GetActivities()->HasAnyExchange())
      ++it;
    else
      it = m_removed.erase(it);
  }
}

CItemDescPtr CFakeFolder::GetItemDesc(const VmGuid& itemId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = m_items.find(itemId);
  return it == m_items.end() ? CItemDescPtr() : it->second;
}

void CFakeFolder::SaveItem(const CItemDescPtr& received, const CRefCountPtr<VmMemoryBuffer>& image) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Each refused save uses up one count and leaves the folder untouched. If both refusal counters
  // are set, this one runs out first.
  if (m_failingSaves > 0) {
    --m_failingSaves;
    throw Error::VmExceptionText("Failed to save changes on MAPI item (injected)", "", 0);
  }
  if (m_diskFullSaves > 0) {
    --m_diskFullSaves;
    // Unlike the injected text error above, this one carries a result code, so callers can tell
    // the two failures apart.
    throw Error::VmExceptionMAPI(static_cast<HRESULT>(0x80040116), "Failed to save changes on MAPI item", "", 0);
  }
  VmGuid id = received->GetId();
  // An item that arrives again no longer counts as removed here.
  m_removed.erase(id);
  auto it = m_items.find(id);
  // A replaced item keeps its entry id; a new one is marked "-R", against "-E" for items made by
  // AddItem.
  std::string entryId = it != m_items.end() ? it->second->GetEntryId() : m_id + "-R" + std::to_string(m_items.size());
  // The local modification time is a fixed 1000, while source time and offset come from the
  // sender, so the stored copy compares as the same version as the one received.
  CItemDescPtr desc(new CItemDesc(received->GetSubject(), id, entryId, 1000, received->GetSourceModificationTime(),
                                  received->GetClockOffset(), received->GetReadFlag(), received->GetActivities()));
  m_items[id] = desc;
  m_bodies[id] = image ? std::string(reinterpret_cast<const char*>(image->GetData()), image->GetSize()) : "";
  // Checked last, so the item and its body are already stored when the caller sees the failure.
  if (m_savesFailingAfterWrite > 0) {
    --m_savesFailingAfterWrite;
    throw Error::VmExceptionText("Stored, but no answer (injected)", "", 0);
  }
}

// True only the first time a given key is registered.
bool CFakeFolder::RegisterSyncPartner(const std::string& partnerKey) { return m_partners.insert(partnerKey).second; }

std::vector<std::string> CFakeFolder::EnumChildFoldersEntryIds() {
  // The child list is changed under the store's lock, so that lock is taken here and not the
  // folder's own.
  std::lock_guard<std::recursive_mutex> lock(m_store->m_lock);
  return m_children;
}

std::string CFakeFolder::CreateSubfolder(const CFolderDescPtr& desc) {
  // Opened when a folder of that name exists already.
  for (const std::string& child : EnumChildFoldersEntryIds()) {
    // The ids are a copy, so a child may have been removed since; the null check covers that.
    CFakeFolderPtr existing = m_store->Folder(child);
    if (existing && StoreText::EqualNoCase(existing->m_name, desc->GetName())) return child;
  }
  return m_store->AddFolder(desc->GetName(), m_id, desc->GetKind())->m_id;
}

bool CFakeFolder::DeleteFolder(const std::string& subfolderEntryId) {
  if (m_store->m_failFolderDeletes) return false;
  // Only the folder asked for is noted; subfolders that go with it are not listed.
  m_store->m_deletedFolders.push_back(subfolderEntryId);
  m_store->RemoveFolder(subfolderEntryId);
  return true;
}

void CFakeFolder::Rename(const std::string& newName) { m_name = newName; }

bool CFakeFolder::DeleteItem(const CItemDescPtr& item) { return item && DeleteItemById(item->GetId()); }

// ---------------------------------------------------------------- store
CFakeStore::CFakeStore() { m_folders[""] = new CFakeFolder(this, "", "Top", 1); }

CFakeStore::~CFakeStore() { m_folders.clear(); }

CFakeFolderPtr CFakeStore::AddFolder(const std::string& name, const std::string& parentId, int kind) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The counter only grows, so ids are not reused after a removal: the first folder is "F100AB",
  // the second "F200AB".
  std::string id = "F" + std::to_string(++m_counter) + "00AB";
  CFakeFolderPtr folder(new CFakeFolder(this, id, name, kind));
  folder->m_parent = parentId;
  m_folders[id] = folder;
  // With an unknown parent the folder can still be found by id or name, but it does not appear in
  // the tree.
  if (m_folders.count(parentId)) m_folders[parentId]->m_children.push_back(id);
  return folder;
}

CFakeFolderPtr CFakeStore::Folder(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = m_folders.find(id);
  return it == m_folders.end() ? CFakeFolderPtr() : it->second;
}

// Compares names exactly, unlike CreateSubfolder, and returns the first match in entry id order.
CFakeFolderPtr CFakeStore::FolderNamed(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (auto& entry : m_folders)
    if (entry.second->m_name == name) return entry.second;
  return CFakeFolderPtr();
}

void CFakeStore::RemoveFolder(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CFakeFolderPtr folder = Folder(id);
  // The top folder, whose id is empty, cannot be removed.
  if (!folder || id.empty()) return;
  if (CFakeFolderPtr parent = Folder(folder->m_parent)) {
    auto& siblings = parent->m_children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
  }
  // Each recursive call takes its child out of folder->m_children, so the loop has to run over a
  // copy.
  for (const std::string& child : std::vector<std::string>(folder->m_children)) RemoveFolder(child);
  m_folders.erase(id);
}

CRefCountPtr<CFolderDescTree> CFakeStore::GetFoldersTree(const std::string&) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  CRefCountPtr<CFolderDescTree> root(new CFolderDescTree());
  // A std::function lets the lambda call itself by name, which a lambda held in auto could not do
  // here.
  std::function<void(CFolderDescNode&, const std::string&)> fill = [&](CFolderDescNode& node, const std::string& id) {
    for (const std::string& child : m_folders[id]->m_children) {
      CFolderDescNodePtr sub(new CFolderDescNode(m_folders[child]->GetFolderDesc()));
      fill(*sub, child);
      node.AddChild(sub);
    }
  };
  fill(*root, "");
  return root;
}

IFolderPtr CFakeStore::FindFolder(const std::string&, const std::string& entryId) {
  // As the real store: no entry id, no folder (the top is GetRootFolder).
  if (entryId.empty()) return IFolderPtr();
  // The temporary pointer keeps the folder alive until the returned one has taken its own
  // reference; an unknown id gives null.
  return IFolderPtr(Folder(entryId).Get());
}

IFolderPtr CFakeStore::GetRootFolder(const std::string&) { return IFolderPtr(Root().Get()); }

bool CFakeStore::EraseFolderContents(const std::string&, const std::string& entryId) {
  CFakeFolderPtr folder = Folder(entryId);
  if (!folder) return false;
  m_erased.push_back(entryId);
  CItemsContainerPtr items = folder->GetItems();
  // Goes over a separate container, so deleting from the folder does not disturb the loop.
  // Exchanged items are remembered as removed, and child folders stay.
  for (const CItemDescPtr& item : items->GetItems()) folder->DeleteItemById(item->GetId());
  return true;
}

SProfilesList CFakeStore::GetProfiles() {
  SProfilesList list;
  list.profiles = {"Home", "Work"};
  // The default is deliberately separate from list order: it is the second profile, not the first.
  list.defaultProfile = "Work";
  return list;
}

CFolderCachePtr CFakeStore::GetFolderCache(const std::string& entryId) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = m_caches.find(entryId);
  return it == m_caches.end() ? CFolderCachePtr() : it->second;
}

// ---------------------------------------------------------------- view
void CTestView::Add(const std::string& call) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_calls.push_back(call);
}

std::vector<std::string> CTestView::Calls() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_calls;
}

// Matches by prefix, so "OnProgressAction 1" would also count a recorded "OnProgressAction 12".
int CTestView::Count(const std::string& prefix) {
  int n = 0;
  for (const std::string& call : Calls())
    if (call.rfind(prefix, 0) == 0) ++n;
  return n;
}

void CTestView::OnProgressFolder(const std::string& name, const std::string&) { Add("OnProgressFolder " + name); }

void CTestView::OnProgressAction(const std::string& name, int action) {
  Add("OnProgressAction " + std::to_string(action));
  {
    // Taken only after Add has returned, because Add locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_lock);
    m_actions.emplace_back(name, action);
  }
  // Called without the lock, so the callback may use Calls() or Count(), and it finds this action
  // already recorded.
  if (m_onAction) m_onAction(action);
}

void CTestView::OnProgressRange(int range) {
  Add("OnProgressRange");
  std::lock_guard<std::mutex> lock(m_lock);
  m_ranges.push_back(range);
}

void CTestView::OnProgressPos(int pos) {
  Add("OnProgressPos");
  std::lock_guard<std::mutex> lock(m_lock);
  m_positions.push_back(pos);
}

Sync::ISyncEngineObserver::Answer CTestView::ConfirmPartnership(const Sync::SPartnershipProposal& proposal) {
  Add("ConfirmPartnership " + proposal.address);
  return m_accept ? Answer::Yes : Answer::No;
}

// ---------------------------------------------------------------- engine
namespace {
Sync::SSyncEngineOptions Options(Error::IVmLogFile* log, int triggerThreshold) {
  Sync::SSyncEngineOptions options;
  options.log = log;
  options.triggerThreshold = triggerThreshold;
  return options;
}
}  // namespace

CTestEngine::CTestEngine(const CSettingsPtr& settings, const IMessageStorePtr& store, Error::IVmLogFile* log,
                         int triggerThreshold)
    : host(settings, store ? store : IMessageStorePtr(new CFakeStore()), Options(log, triggerThreshold)) {
  // The view is declared before the host, so it is built earlier and destroyed later than the host
  // that reports to it.
  host.AddObserver(&view);
}

CTestEngine::~CTestEngine() {
  // Stopping comes first, while the view is still registered to receive what the host reports as
  // it stops.
  host.Stop();
  host.RemoveObserver(&view);
}

// ---------------------------------------------------------------- helpers
CSynchroGroupPtr MakeGroup(const std::string& host, const std::string& localProfile, const std::string& remoteProfile,
                           const std::vector<std::pair<std::string, std::string>>& pairs, int syncType,
                           int workingMode) {
  CSynchroGroupPtr group(new CSynchroGroup(host));
  group->SetLocalProfile(localProfile);
  group->SetRemoteProfile(remoteProfile);
  CFolderAssocDescTreeVectorPtr trees = group->GetFolderAssocTrees();
  // The index has to be set before GetActive, which returns the tree for the chosen working mode.
  trees->SetActiveIndex(workingMode);
  CFolderAssocDescTreePtr tree = trees->GetActive();
  tree->SetWorkingMode(workingMode);
  tree->GetValue().SetLocalFolder(CFolderDescPtr(new CFolderDesc()));
  tree->GetValue().SetRemoteFolder(CFolderDescPtr(new CFolderDesc()));
  // The root stands for no folder of its own; the selected pairs hang below it.
  tree->GetValue().SetState(AssocPartlySelected);
  for (const auto& pair : pairs) {
    CFolderAssocSyncTypeVectorPtr types(new CFolderAssocSyncTypeVector());
    types->SetActiveIndex(workingMode);
    types->GetActive()->SetValue(syncType);
    // Entry ids are made from the names: the pair ("Inbox", "Mail") gets "LInbox" and "RMail",
    // which are not ids that CFakeStore hands out.
    CFolderAssocDesc assoc(VmGuid(), CFolderDescPtr(new CFolderDesc(pair.first, "L" + pair.first, false, 1)),
                           CFolderDescPtr(new CFolderDesc(pair.second, "R" + pair.second, false, 1)), types, false);
    assoc.SetState(AssocSelected);
    tree->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(assoc)));
  }
  return group;
}

bool WaitFor(const std::function<bool()>& condition, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition met during the final sleep, and makes a wait of 0 ms test
  // it once.
  return condition();
}
