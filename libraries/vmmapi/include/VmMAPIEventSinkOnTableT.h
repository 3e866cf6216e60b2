// Watches one folder's contents table through a MAPI advise sink and turns
// the table notifications into calls for an added, changed or deleted item.
// Notifications arrive on the thread that initialised MAPI when it pumps.
#pragma once

#include <functional>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "VmIMAPIFolder.h"
#include "VmIMessage.h"

// Errors are reported as exceptions of the Error::VmException family.
struct SErrorTraitsDefault {};

// The sinks that notifications may reach. A notification is delivered only
// to a registered sink and under the registry's lock; a sink leaves the
// registry under the same lock before it is released. So a sink unadvised
// on one thread is never freed while another thread delivers to it, and no
// notification reaches it afterwards.
namespace VmAdviseSinkRegistry {
void Register(const void* sink);
// Waits for a delivery to the sink that is under way.
void Unregister(const void* sink);
// Calls deliver under the lock when the sink is registered; false if not.
bool Deliver(const void* sink, const std::function<void()>& deliver);
}  // namespace VmAdviseSinkRegistry

template <class ErrorTraits>
class VmMAPIEventSinkOnTableT : public CRefCountedT<FreeThreadedModel> {
 public:
  explicit VmMAPIEventSinkOnTableT(const VmIMAPIFolder& folder);
  ~VmMAPIEventSinkOnTableT() override;

  virtual void Advise();
  virtual void Unadvise();
  virtual bool IsEventOfInterest(ULONG tableEvent);
  virtual void OnRowAdded(VmIMessage /*item*/, VmSBinary /*indexKey*/, VmSBinary /*entryId*/) {}
  virtual void OnRowModified(VmIMessage /*item*/, VmSBinary /*indexKey*/, VmSBinary /*entryId*/) {}
  virtual void OnRowDeleted(VmSBinary /*indexKey*/) {}
  // An added or changed row as the notification carries it (the table's
  // columns, see Advise). Opens the item and calls OnRowAdded or
  // OnRowModified; a sink that can decide from the row alone overrides it
  // and spares the opening of every item.
  virtual void OnRowChanged(bool added, const SRow& row, VmSBinary indexKey);
  virtual void OnTableReloaded() {}
  virtual ULONG OnTableNotify(ULONG count, LPNOTIFICATION notifications);

  bool IsAdvised() const { return m_connection != 0; }

 protected:
  VmIMAPIFolder m_folder;
  CComPtr<IMAPITable> m_table;
  CComPtr<IMAPIAdviseSink> m_adviseSink;
  ULONG_PTR m_connection = 0;

 private:
  static LONG NotifyCallback(LPVOID context, ULONG count, LPNOTIFICATION notifications);
};

extern template class VmMAPIEventSinkOnTableT<SErrorTraitsDefault>;
typedef VmMAPIEventSinkOnTableT<SErrorTraitsDefault> VmMAPIEventSinkOnTable;
