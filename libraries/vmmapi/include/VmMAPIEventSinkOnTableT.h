// Watches one folder's contents table through a MAPI advise sink and turns
// the table notifications into calls for an added, changed or deleted item.
// Notifications arrive on the thread that initialised MAPI when it pumps.
#pragma once

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "VmIMAPIFolder.h"
#include "VmIMessage.h"

// Errors are reported as exceptions of the Error::VmException family.
struct SErrorTraitsDefault {};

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
