// CopyTo between two messages on storages, through the MAPI library's
// generic copy, as the item-image holder uses it in both directions.
#include <gtest/gtest.h>

#include <string>

#include "imessage.h"
#include "mapitags.h"
#include "mapix.h"
#include "mapiutil.h"
#include "olestorage.h"

namespace {

// These three wrappers make the messages allocate through MAPI itself, so what they return can be
// freed with MAPIFreeBuffer, as Text and Named do.
SCODE Alloc(ULONG cb, LPVOID* p) { return MAPIAllocateBuffer(cb, p); }
SCODE More(ULONG cb, LPVOID parent, LPVOID* p) { return MAPIAllocateMore(cb, parent, p); }
ULONG Free(LPVOID p) { return MAPIFreeBuffer(p); }

// A message with its own session, on a transacted storage in global memory. The TRUE passed for
// the lock bytes makes them free that memory at their last release.
struct Image {
  ILockBytes* lb = nullptr;
  IStorage* stg = nullptr;
  LPMSGSESS sess = nullptr;
  IMessage* msg = nullptr;
  Image() {
    EXPECT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &lb));
    EXPECT_EQ(S_OK, StgCreateDocfileOnILockBytes(lb, STGM_TRANSACTED | STGM_CREATE | STGM_READWRITE, 0, &stg));
    EXPECT_EQ(S_OK, OpenIMsgSession(MAPIGetDefaultMalloc(), 0, &sess));
    EXPECT_EQ(S_OK, OpenIMsgOnIStg(sess, Alloc, More, Free, MAPIGetDefaultMalloc(), nullptr, stg, nullptr, 0, 0, &msg));
  }
  ~Image() {
    // The message goes first because it was opened on the session and the storage, and the lock
    // bytes go last because the storage writes to them.
    if (msg) msg->Release();
    CloseIMsgSession(sess);
    stg->Release();
    lb->Release();
  }
};

// Asks for the 8-bit form whatever string type the tag names, so wide and narrow values compare
// with plain literals. A failed read gives "<missing>", which differs from an empty string.
std::string Text(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  std::string s = SUCCEEDED(HrGetOneProp(obj, CHANGE_PROP_TYPE(tag, PT_STRING8), &v)) ? v->Value.lpszA : "<missing>";
  MAPIFreeBuffer(v);
  return s;
}

// Finds the id behind one fixed name. With MAPI_CREATE an unknown name gets an id; with 0 the call
// is a pure lookup and an unknown name ends as 0.
ULONG Named(IMAPIProp* obj, ULONG flags) {
  std::u16string name = u"PairwellSyncKey";
  GUID set = PSETID_Common;
  MAPINAMEID nm{&set, MNID_STRING, {}};
  nm.Kind.lpwstrName = name.data();
  LPMAPINAMEID names[1] = {&nm};
  LPSPropTagArray tags = nullptr;
  obj->GetIDsFromNames(1, names, flags, &tags);
  ULONG id = tags && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR ? PROP_ID(tags->aulPropTag[0]) : 0;
  MAPIFreeBuffer(tags);
  return id;
}

TEST(ImsgCopy, CopyToCarriesPropertiesRecipientsAttachmentsAndNamedProperties) {
  Image src, dst;
  // Give the target an earlier named property, so the ids of the two differ.
  GUID other = PSETID_Address;
  MAPINAMEID first{&other, MNID_ID, {}};
  first.Kind.lID = 0x8010;
  LPMAPINAMEID firstNames[1] = {&first};
  LPSPropTagArray ignored = nullptr;
  dst.msg->GetIDsFromNames(1, firstNames, MAPI_CREATE, &ignored);
  MAPIFreeBuffer(ignored);

  std::u16string subject = u"Copied", dn = u"Alice", addr = u"alice@example.com", file = u"a.bin", key = u"k-1";
  ULONG id = Named(src.msg, MAPI_CREATE);
  SPropValue props[3]{};
  props[0].ulPropTag = PR_SUBJECT_W;
  props[0].Value.lpszW = subject.data();
  props[1].ulPropTag = PROP_TAG(PT_UNICODE, id);
  props[1].Value.lpszW = key.data();
  // Set on the source so that the exclusion list below has something to hold back.
  props[2].ulPropTag = PR_ACCESS;
  props[2].Value.l = 3;
  ASSERT_EQ(S_OK, src.msg->SetProps(3, props, nullptr));
  SPropValue r[3]{};
  r[0].ulPropTag = PR_DISPLAY_NAME_W;
  r[0].Value.lpszW = dn.data();
  r[1].ulPropTag = PR_EMAIL_ADDRESS_W;
  r[1].Value.lpszW = addr.data();
  r[2].ulPropTag = PR_RECIPIENT_TYPE;
  r[2].Value.l = MAPI_TO;
  ADRLIST list{1, {{0, 3, r}}};
  ASSERT_EQ(S_OK, src.msg->ModifyRecipients(MODRECIP_ADD, &list));
  IAttach* att = nullptr;
  ULONG num = 0;
  ASSERT_EQ(S_OK, src.msg->CreateAttach(nullptr, 0, &num, &att));
  SPropValue ap[3]{};
  ap[0].ulPropTag = PR_ATTACH_METHOD;
  ap[0].Value.l = ATTACH_BY_VALUE;
  ap[1].ulPropTag = PR_ATTACH_LONG_FILENAME_W;
  ap[1].Value.lpszW = file.data();
  ap[2].ulPropTag = PR_ATTACH_DATA_BIN;
  ap[2].Value.bin = {3, (LPBYTE) "\x01\x02\x03"};
  ASSERT_EQ(S_OK, att->SetProps(3, ap, nullptr));
  // This save puts the attachment into the source message. The source message itself is not saved,
  // so CopyTo works from its open state.
  ASSERT_EQ(S_OK, att->SaveChanges(KEEP_OPEN_READWRITE));
  att->Release();

  SizedSPropTagArray(1, exclude) = {1, {PR_ACCESS}};
  ASSERT_TRUE(SUCCEEDED(src.msg->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&exclude), 0, nullptr,
                                        &IID_IMessage, dst.msg, 0, nullptr)));
  ASSERT_EQ(S_OK, dst.msg->SaveChanges(KEEP_OPEN_READWRITE));

  // The wide subject comes back through the 8-bit form. PR_DISPLAY_TO_W was not set on the source,
  // so "Alice" there has to come from the copied recipient.
  EXPECT_EQ("Copied", Text(dst.msg, PR_SUBJECT_W));
  EXPECT_EQ("Alice", Text(dst.msg, PR_DISPLAY_TO_W));
  // Flags of 0 keep this lookup from creating the name, so an id other than 0 shows that the copy
  // brought it over.
  ULONG dstId = Named(dst.msg, 0);
  ASSERT_NE(0u, dstId);
  // Differing ids show that the value followed its name; had it been copied under the source's
  // number, the lookup by dstId would miss it.
  EXPECT_NE(id, dstId);
  EXPECT_EQ("k-1", Text(dst.msg, PROP_TAG(PT_UNICODE, dstId)));
  LPSPropValue v = nullptr;
  EXPECT_TRUE(FAILED(HrGetOneProp(dst.msg, PR_ACCESS, &v)));
  MAPIFreeBuffer(v);

  IMAPITable* t = nullptr;
  ASSERT_EQ(S_OK, dst.msg->GetAttachmentTable(0, &t));
  LPSRowSet rows = nullptr;
  SizedSPropTagArray(1, cols) = {1, {PR_ATTACH_NUM}};
  ASSERT_EQ(S_OK, HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  ASSERT_EQ(S_OK, dst.msg->OpenAttach(rows->aRow[0].lpProps[0].Value.l, nullptr, 0, &att));
  FreeProws(rows);
  t->Release();
  ASSERT_EQ(S_OK, HrGetOneProp(att, PR_ATTACH_DATA_BIN, &v));
  // The string is built with an explicit length because the data is three raw bytes without a
  // terminator.
  EXPECT_EQ(std::string("\x01\x02\x03"), std::string(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb));
  MAPIFreeBuffer(v);
  EXPECT_EQ("a.bin", Text(att, PR_ATTACH_LONG_FILENAME_W));
  att->Release();
}

}  // namespace
