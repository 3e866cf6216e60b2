/*
 * Watches the contents table of a MAPI folder and turns its notifications into calls to the row
 * and reload handlers. Advise opens the table, creates an advise sink with this object as context,
 * connects the two and enters the object in a process-wide registry. MAPI then calls
 * NotifyCallback, which passes through the registry to OnTableNotify, and from there row events go
 * on to OnRowDeleted or OnRowChanged. The registry lock is held for the whole delivery, so
 * Unadvise on another thread waits until a running handler is done.
 */
#include "VmMAPIEventSinkOnTableT.h"

#include "VmException.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"

#include <mutex>
#include <set>

namespace VmAdviseSinkRegistry {
namespace {
// Recursive, so that a handler running inside Deliver can call Advise or Unadvise on the same
// thread without deadlocking.
std::recursive_mutex& Lock() {
  static std::recursive_mutex lock;
  return lock;
}
std::set<const void*>& Sinks() {
  static std::set<const void*> sinks;
  return sinks;
}
}  // namespace

void Register(const void* sink) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Sinks().insert(sink);
}

void Unregister(const void* sink) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  Sinks().erase(sink);
}

// The pointer is only compared with the registered ones before use, so a late notification for a
// sink that is gone is dropped without touching it. A single lock serves all sinks, so a slow
// handler holds up deliveries to the others too.
bool Deliver(const void* sink, const std::function<void()>& deliver) {
  std::lock_guard<std::recursive_mutex> lock(Lock());
  if (!Sinks().count(sink)) return false;
  deliver();
  return true;
}
}  // namespace VmAdviseSinkRegistry

#define VM_SINK_ADVISE "VmMAPIEventSinkOnTableT<struct SErrorTraitsDefault>::Advise"
#define VM_SINK_NOTIFY "VmMAPIEventSinkOnTableT<struct SErrorTraitsDefault>::OnTableNotify"

template <class E>
VmMAPIEventSinkOnTableT<E>::VmMAPIEventSinkOnTableT(const VmIMAPIFolder& folder) : m_folder(folder) {}

template <class E>
VmMAPIEventSinkOnTableT<E>::~VmMAPIEventSinkOnTableT() {
  VmMAPIEventSinkOnTableT::Unadvise();
  m_folder.Release();
}

template <class E>
void VmMAPIEventSinkOnTableT<E>::Advise() {
  if (m_folder.IsEmpty())
    throw Error::VmExceptionText("Invalid parameter. MAPI folder object is missing.", "VmMAPIEventSinkOnTable",
                                 VM_SINK_ADVISE, __LINE__);
  // A sink advised before is unadvised first, so no connection is left
  // pointing at this object.
  Unadvise();
  // Unadvise has just released m_table and m_adviseSink, so both start out empty when they are
  // filled below.
  HRESULT hr = m_folder.p->GetContentsTable(0, &m_table);
  if (FAILED(hr) || !m_table) {
    m_table.Release();
    throw Error::VmExceptionMAPI(hr, "Failed to obtain contents table from folder.", "VmMAPIEventSinkOnTable",
                                 VM_SINK_ADVISE, __LINE__);
  }
  // OnRowChanged finds the message by PR_ENTRYID, so this column has to stay in the set.
  SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT_A}};
  m_table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH);
  hr = VmMAPIModule::Instance().HrAllocAdviseSink(&NotifyCallback, this, &m_adviseSink);
  // The table stays open when this or the next step throws; the next Advise or the destructor
  // releases it through Unadvise.
  if (FAILED(hr) || !m_adviseSink)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Advise on table failed.", "VmMAPIEventSinkOnTable",
                                 VM_SINK_ADVISE, __LINE__);
  ULONG_PTR connection = 0;
  hr = m_table->Advise(fnevTableModified, m_adviseSink, &connection);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, "Advise on table failed.", "VmMAPIEventSinkOnTable", VM_SINK_ADVISE, __LINE__);
  m_connection = connection;
  // Registration comes last, so a failed Advise leaves no entry behind.
  VmAdviseSinkRegistry::Register(this);
  ULONG count = 0;
  m_table->GetRowCount(0, &count);
}

template <class E>
void VmMAPIEventSinkOnTableT<E>::Unadvise() {
  // Unregistering comes first, so no handler is running on another thread while the members are
  // torn down. The connection is then ended while the table is still held. Repeated calls do no
  // harm, since everything is reset.
  VmAdviseSinkRegistry::Unregister(this);
  if (m_connection != 0 && m_table) m_table->Unadvise(m_connection);
  m_connection = 0;
  m_adviseSink.Release();
  m_table.Release();
}

template <class E>
bool VmMAPIEventSinkOnTableT<E>::IsEventOfInterest(ULONG tableEvent) {
  switch (tableEvent) {
    case TABLE_CHANGED:
    case TABLE_ROW_ADDED:
    case TABLE_ROW_DELETED:
    case TABLE_ROW_MODIFIED:
    case TABLE_RELOAD:
      return true;
    default:
      return false;
  }
}

template <class E>
LONG VmMAPIEventSinkOnTableT<E>::NotifyCallback(LPVOID context, ULONG count, LPNOTIFICATION notifications) {
  if (!context) return 0;
  VmAdviseSinkRegistry::Deliver(context, [&] {
    // Exceptions must not travel back into the MAPI code that made the callback.
    try {
      static_cast<VmMAPIEventSinkOnTableT*>(context)->OnTableNotify(count, notifications);
    } catch (...) {
    }
  });
  return 0;
}

// Returns count when the whole batch has been gone through, including events skipped as
// uninteresting. An exception ends the batch at that event and gives 0.
template <class E>
ULONG VmMAPIEventSinkOnTableT<E>::OnTableNotify(ULONG count, LPNOTIFICATION notifications) {
  try {
    for (ULONG i = 0; notifications && i < count; ++i) {
      const TABLE_NOTIFICATION& tab = notifications[i].info.tab;
      if (!IsEventOfInterest(tab.ulTableEvent)) continue;
      switch (tab.ulTableEvent) {
        case TABLE_CHANGED:
        case TABLE_RELOAD:
          OnTableReloaded();
          break;
        case TABLE_ROW_DELETED:
          OnRowDeleted(VmSBinary(tab.propIndex.Value.bin));
          break;
        case TABLE_ROW_ADDED:
        case TABLE_ROW_MODIFIED:
          OnRowChanged(tab.ulTableEvent == TABLE_ROW_ADDED, tab.row, VmSBinary(tab.propIndex.Value.bin));
          break;
      }
    }
  } catch (...) {
    return 0;
  }
  return count;
}

// Opens the message named by the row's entry ID and hands it to the added or modified handler. A
// row without PR_ENTRYID causes no call.
template <class E>
void VmMAPIEventSinkOnTableT<E>::OnRowChanged(bool added, const SRow& row, VmSBinary indexKey) {
  for (ULONG k = 0; row.lpProps && k < row.cValues; ++k) {
    const SPropValue& v = row.lpProps[k];
    if (v.ulPropTag != PR_ENTRYID) continue;
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    HRESULT hr = m_folder.IsEmpty() ? E_FAIL
                                    : m_folder.p->OpenEntry(v.Value.bin.cb, reinterpret_cast<LPENTRYID>(v.Value.bin.lpb),
                                                            nullptr, MAPI_BEST_ACCESS, &type, &unk);
    VmIMessage item;
    if (SUCCEEDED(hr) && unk) item = unk;
    // Drops the reference that OpenEntry returned; from here on item has to hold its own.
    if (unk) unk->Release();
    if (FAILED(hr) || item.IsEmpty()) {
      // A modified message that cannot be opened is passed over, while an added one is reported as
      // an error.
      if (!added) continue;
      throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_NOINTERFACE, "Failed to open message from table notification.",
                                   "VmMAPIEventSinkOnTable", VM_SINK_NOTIFY, __LINE__);
    }
    if (added)
      OnRowAdded(item, indexKey, VmSBinary(v.Value.bin));
    else
      OnRowModified(item, indexKey, VmSBinary(v.Value.bin));
  }
}

// The member definitions are in this source file, so other files can link only against
// instantiations named here.
template class VmMAPIEventSinkOnTableT<SErrorTraitsDefault>;
