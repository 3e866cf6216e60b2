// Reads a MAPI table row by row in batches and hands each row to a subclass.
#pragma once

#include "CMAPITagsArray.h"
#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "VmIMAPIFolder.h"

class CMAPITableWalker : public CRefCountedT<SingleThreadedModel> {
 public:
  // Named columns are resolved against the folder (created when missing).
  CMAPITableWalker(const CMAPITagsArray& columns, IMAPITable* table, const VmIMAPIFolder& folder, int batchSize);
  // Without columns the walker does nothing when it proceeds.
  CMAPITableWalker(IMAPITable* table, const VmIMAPIFolder& folder, int batchSize);
  ~CMAPITableWalker() override;

  virtual void Proceed();
  // The row's values belong to the current batch; copy what you keep.
  // Answer false to stop the walk.
  virtual bool OnRow(LPSRow row) = 0;
  virtual void OnEnd() {}

 protected:
  CComPtr<IMAPITable> m_table;
  CMAPITagsArray m_columns;
  VmIMAPIFolder m_folder;
  int m_batchSize;
};
