// Every peer message through a real socket pair, and the protocol's guards
// against damaged input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Notifs.h"
#include "SocketReader.h"
#include "SocketScope.h"
#include "SocketWriter.h"
#include "VmExceptionText.h"

using namespace Notifs;

namespace {

// A connected pair of stream sockets.
struct CPair {
  Net::CSocketScope a, b;
  CPair() {
    int fds[2];
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    a.Attach(fds[0]);
    b.Attach(fds[1]);
  }
};

// Sends a message through a fresh socket pair and returns what the reader made of it. Factory
// decides which message ids the reader accepts. An exception from the reader is passed on to the
// caller, which tests of refused messages rely on.
template <class Factory = CAllNotifFactory>
CNotifPtr RoundTrip(const CNotif& sent) {
  CPair pair;
  CNotifPtr got;
  // Writing gets a thread of its own because a message larger than the socket's buffer blocks the
  // writer until the other end reads.
  std::thread writer([&] { Net::CSocketWriter(pair.a.Get()).WriteNotif(sent); });
  // The receiving computer has a name of its own.
  setenv("COMPUTERNAME", "RECEIVER", 1);
  try {
    Net::CSocketReader(pair.b.Get(), true, nullptr, 5).ReadNotif<Factory>(got);
  } catch (...) {
    // The thread must be joined before the exception leaves: destroying a std::thread that is
    // still joinable ends the program.
    writer.join();
    setenv("COMPUTERNAME", "SENDER", 1);
    throw;
  }
  writer.join();
  // A message takes its computer name when it is constructed, so the name is put back for the next
  // message a test makes.
  setenv("COMPUTERNAME", "SENDER", 1);
  return got;
}

// Runs the given writer on an empty archive and returns all its bytes as a string, so that wire
// forms can be compared with ==.
std::string Bytes(const std::function<void(VmMemoryArchive&)>& write) {
  VmMemoryArchive ar;
  write(ar);
  return std::string(reinterpret_cast<const char*>(ar.GetData()), ar.GetSize());
}

// Compares whole records by their wire form, which saves a check per field. A field that Serialize
// leaves out goes unnoticed this way.
template <class T>
std::string RecordBytes(const T& record) {
  return Bytes([&](VmMemoryArchive& ar) { record.Serialize(ar); });
}

// The two large numbers differ and one value is negative, so swapping the two or losing the sign
// changes the record's bytes.
CItemDescPtr MakeItem(const char* subject) {
  CItemActivitiesListPtr activities = new CItemActivitiesList();
  activities->Add(CItemActivity("PEER", 2));
  return new CItemDesc(subject, VmGuid(), "00AB12", 1700000000, 1700000100, -5, true, activities);
}

// Byte i holds i * 7 modulo 256, for example 3 at index 37 (259 - 256). As 7 is odd, the pattern
// repeats only after 256 bytes, so a copy shifted by a few bytes does not match.
CRefCountPtr<VmMemoryBuffer> MakeData(size_t n) {
  CRefCountPtr<VmMemoryBuffer> data = new VmMemoryBuffer();
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7);
  data->Write(bytes.data(), static_cast<DWORD>(n));
  return data;
}


// A folder inside a folder makes the round trip go through more than one level of the tree.
CRefCountPtr<CFolderDescTree> MakeFolderTree() {
  CRefCountPtr<CFolderDescTree> root = new CFolderDescTree();
  CRefCountPtr<CFolderDescNode> inbox = new CFolderDescNode(new CFolderDesc("0001", "Inbox", true, 0x10100));
  inbox->AddChild(new CFolderDescNode(new CFolderDesc("0002", "Sub", false, 0x1)));
  root->AddChild(inbox);
  return root;
}

// The two folders of the pair differ in id and name, so exchanging the sides would show. The
// working mode is set to 1 so that the check on arrival has a definite value to look for.
CFolderAssocDescTreePtr MakeAssocTree() {
  CFolderAssocDescTreePtr tree = new CFolderAssocDescTree();
  tree->SetWorkingMode(1);
  CFolderAssocDesc pair(VmGuid(), new CFolderDesc("0A", "Calendar", false, 0x10010),
                        new CFolderDesc("0B", "Kalender", false, 0x10010), nullptr, true);
  tree->AddChild(new CFolderAssocDescNode(pair));
  return tree;
}

// One row per message class: a filled message and the check of what came back.
struct Row {
  // The expected id is held apart from the message, so a class that reports another type is caught
  // before anything is sent.
  long type;
  // Builds the message when its row's turn comes, and so with the computer name set at that
  // moment.
  std::function<CNotifPtr()> make;
  // Looks at the fields of the one class; the test's loop checks the base body for all rows alike.
  std::function<void(const CNotif& sent, const CNotif& got)> check;
};

// Casting to a reference throws std::bad_cast on a mismatch, so a factory that built the wrong
// class fails the test at once.
template <class T>
const T& As(const CNotif& n) {
  return dynamic_cast<const T&>(n);
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  // For messages that have nothing to compare beyond what the loop checks itself.
  auto none = [](const CNotif&, const CNotif&) {};
  rows.push_back({1, [] { return CNotifPtr(new CNotifHandshake()); }, none});
  rows.push_back({2, [] { return CNotifPtr(new CNotifCloseSequence()); }, none});
  rows.push_back({3, [] { return CNotifPtr(new CNotifExceptionResponse("Failed to find folder 'x'")); },
                  [](const CNotif&, const CNotif& g) {
                    EXPECT_EQ("Failed to find folder 'x'", As<CNotifExceptionResponse>(g).GetText());
                  }});
  rows.push_back({4, [] { return CNotifPtr(new CNotifDownloadItem("Outlook", "00FF", VmGuid())); },
                  [](const CNotif& s, const CNotif& g) {
                    auto &a = As<CNotifDownloadItem>(s), &b = As<CNotifDownloadItem>(g);
                    EXPECT_EQ("Outlook", b.GetProfile());
                    EXPECT_EQ("00FF", b.GetFolderId());
                    EXPECT_EQ(a.GetItemId(), b.GetItemId());
                  }});
  rows.push_back({5, [] { return CNotifPtr(new CNotifDownloadItemResponse(MakeItem("Lunch"), MakeData(300))); },
                  [](const CNotif& s, const CNotif& g) {
                    auto &a = As<CNotifDownloadItemResponse>(s), &b = As<CNotifDownloadItemResponse>(g);
                    EXPECT_EQ(RecordBytes(*a.GetItemDesc()), RecordBytes(*b.GetItemDesc()));
                    // A failed ASSERT leaves just this lambda, but in time to keep memcmp from
                    // reading past a short buffer.
                    ASSERT_EQ(300u, b.GetData()->GetSize());
                    EXPECT_EQ(0, std::memcmp(a.GetData()->GetData(), b.GetData()->GetData(), 300));
                    // The receiver must be able to read the image from its start without rewinding
                    // it first.
                    EXPECT_EQ(0u, b.GetData()->GetPosition());
                  }});
  rows.push_back({6, [] { return CNotifPtr(new CNotifUploadItem("P", "F1", MakeItem("Call"), MakeData(10))); },
                  [](const CNotif& s, const CNotif& g) {
                    auto &a = As<CNotifUploadItem>(s), &b = As<CNotifUploadItem>(g);
                    EXPECT_EQ("P", b.GetProfile());
                    EXPECT_EQ("F1", b.GetFolderId());
                    EXPECT_EQ(RecordBytes(*a.GetItemDesc()), RecordBytes(*b.GetItemDesc()));
                    EXPECT_EQ(10u, b.GetData()->GetSize());
                  }});
  rows.push_back({7, [] { return CNotifPtr(new CNotifGetFolderContent("P", "F2")); },
                  [](const CNotif&, const CNotif& g) {
                    EXPECT_EQ("P", As<CNotifGetFolderContent>(g).GetProfile());
                    EXPECT_EQ("F2", As<CNotifGetFolderContent>(g).GetFolderId());
                  }});
  rows.push_back({8,
                  [] {
                    CItemsContainerPtr items = new CItemsContainer();
                    items->Put(MakeItem("a"));
                    items->Put(MakeItem("b"));
                    return CNotifPtr(new CNotifGetFolderContentResponse(items));
                  },
                  [](const CNotif& s, const CNotif& g) {
                    auto &a = As<CNotifGetFolderContentResponse>(s), &b = As<CNotifGetFolderContentResponse>(g);
                    EXPECT_EQ(2u, b.GetItems()->GetCount());
                    EXPECT_EQ(RecordBytes(*a.GetItems()), RecordBytes(*b.GetItems()));
                    // The listing was built while the message was read, the records only when
                    // GetItems asked, so the two counts check separate readings of the same bytes.
                    EXPECT_EQ(2u, b.GetListing()->GetCount());
                  }});
  rows.push_back({9, [] { return CNotifPtr(new CNotifDeleteItems("P", "F3", VmGuidVector{VmGuid(), VmGuid()})); },
                  [](const CNotif& s, const CNotif& g) {
                    EXPECT_EQ("F3", As<CNotifDeleteItems>(g).GetFolderId());
                    EXPECT_EQ(As<CNotifDeleteItems>(s).GetItemIds(), As<CNotifDeleteItems>(g).GetItemIds());
                  }});
  rows.push_back({10, [] { return CNotifPtr(new CNotifSynchronizeTime()); },
                  [](const CNotif& s, const CNotif& g) {
                    // Without this, two times of 0 would pass the comparison below and prove
                    // nothing.
                    EXPECT_NE(0, As<CNotifSynchronizeTime>(s).GetTime());
                    EXPECT_EQ(As<CNotifSynchronizeTime>(s).GetTime(), As<CNotifSynchronizeTime>(g).GetTime());
                  }});
  // 0x100000000 has all of its low 32 bits clear, so a value cut to 32 bits would arrive as 0; -30
  // shows that the sign survives.
  rows.push_back({11, [] { return CNotifPtr(new CNotifSynchronizeTimeResponse(-30, 0x100000000LL)); },
                  [](const CNotif&, const CNotif& g) {
                    EXPECT_EQ(-30, As<CNotifSynchronizeTimeResponse>(g).GetResponderOffset());
                    EXPECT_EQ(0x100000000LL, As<CNotifSynchronizeTimeResponse>(g).GetRequesterOffset());
                  }});
  rows.push_back({12,
                  [] {
                    CSynchroGroupPtr group = new CSynchroGroup("OTHER-PC");
                    group->SetLocalProfile("Mine");
                    group->SetRemoteProfile("Theirs");
                    // GetAt gives the slot by reference, so the assignment puts the tree into the
                    // group itself.
                    group->GetFolderAssocTrees()->GetAt(1) = MakeAssocTree();
                    return CNotifPtr(new CNotifSyncSetup(group));
                  },
                  [](const CNotif& s, const CNotif& g) {
                    EXPECT_EQ(RecordBytes(*As<CNotifSyncSetup>(s).GetGroup()),
                              RecordBytes(*As<CNotifSyncSetup>(g).GetGroup()));
                    EXPECT_FALSE(As<CNotifSyncSetup>(g).GetFlag());
                  }});
  rows.push_back({13, [] { return CNotifPtr(new CNotifSyncSetupResponse(true)); },
                  [](const CNotif&, const CNotif& g) { EXPECT_TRUE(As<CNotifSyncSetupResponse>(g).GetAccepted()); }});
  rows.push_back({14, [] { return CNotifPtr(new CNotifEnumProfiles()); }, none});
  // The default is neither the first nor the last name, so picking an end of the list cannot pass
  // for reading the field.
  rows.push_back({15, [] { return CNotifPtr(new CNotifEnumProfilesResponse({"A", "B", "C"}, "B")); },
                  [](const CNotif&, const CNotif& g) {
                    EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), As<CNotifEnumProfilesResponse>(g).GetProfiles());
                    EXPECT_EQ("B", As<CNotifEnumProfilesResponse>(g).GetDefaultProfile());
                  }});
  // The constructor takes the folder id before the partner key, while the wire has them the other
  // way round. Different letters for the two make a mix-up visible.
  rows.push_back({16, [] { return CNotifPtr(new CNotifPreSyncSteps("P", 1, "F", "K")); },
                  [](const CNotif&, const CNotif& g) {
                    auto& b = As<CNotifPreSyncSteps>(g);
                    EXPECT_EQ("P", b.GetProfile());
                    EXPECT_EQ(1, b.GetSyncType());
                    EXPECT_EQ("F", b.GetFolderId());
                    EXPECT_EQ("K", b.GetPartnerKey());
                  }});
  rows.push_back({17, [] { return CNotifPtr(new CNotifRegisterEventReceiver()); }, none});
  rows.push_back({18, [] { return CNotifPtr(new CNotifHeartbeat()); }, none});
  rows.push_back({19, [] { return CNotifPtr(new CNotifGetFoldersTree("Outlook")); },
                  [](const CNotif&, const CNotif& g) { EXPECT_EQ("Outlook", As<CNotifGetFoldersTree>(g).GetProfile()); }});
  rows.push_back({20, [] { return CNotifPtr(new CNotifGetFoldersTreeResponse(MakeFolderTree())); },
                  [](const CNotif& s, const CNotif& g) {
                    auto& b = As<CNotifGetFoldersTreeResponse>(g);
                    EXPECT_EQ(RecordBytes(*As<CNotifGetFoldersTreeResponse>(s).GetTree()), RecordBytes(*b.GetTree()));
                    // Equal bytes would also result if Serialize left the children out on both
                    // sides; the count rules that out.
                    ASSERT_EQ(1u, b.GetTree()->GetChildCount());
                  }});
  rows.push_back({21, [] { return CNotifPtr(new CNotifSyncClose()); }, none});
  rows.push_back({22, [] { return CNotifPtr(new CNotifHintsTransporter()); }, none});
  rows.push_back({23, [] { return CNotifPtr(new CNotifSyncTree("Mine", "Theirs", MakeAssocTree())); },
                  [](const CNotif& s, const CNotif& g) {
                    auto& b = As<CNotifSyncTree>(g);
                    EXPECT_EQ("Mine", b.GetLocalProfile());
                    EXPECT_EQ("Theirs", b.GetRemoteProfile());
                    EXPECT_EQ(1, b.GetTree()->GetWorkingMode());
                    EXPECT_EQ(RecordBytes(*As<CNotifSyncTree>(s).GetTree()), RecordBytes(*b.GetTree()));
                  }});
  rows.push_back({24, [] { return CNotifPtr(new CNotifSyncTreeResponse(MakeAssocTree())); },
                  [](const CNotif& s, const CNotif& g) {
                    EXPECT_EQ(RecordBytes(*As<CNotifSyncTreeResponse>(s).GetTree()),
                              RecordBytes(*As<CNotifSyncTreeResponse>(g).GetTree()));
                  }});
  rows.push_back({25, [] { return CNotifPtr(new CNotifEcho()); }, none});
  rows.push_back({26, [] { return CNotifPtr(new CNotifSyncAbort()); }, none});
  return rows;
}

}  // namespace

// Each of the 26 messages, with all five hints and connection mode 2, comes
// back through a socket with every field. The three classes without a base
// body keep the receiver's own values for it.
TEST(Protocol, EveryMessageRoundTripsThroughASocket) {
  setenv("COMPUTERNAME", "SENDER", 1);
  auto rows = Rows();
  // A new message class needs a row above and a higher number here.
  ASSERT_EQ(26u, rows.size());
  for (auto& row : rows) {
    SCOPED_TRACE(row.type);
    CNotifPtr sent = row.make();
    ASSERT_EQ(row.type, sent->GetType());
    // Mode 2 is not what a constructor or a reset by Deserialize leaves behind in these messages,
    // so finding it on the other side shows that it travelled.
    sent->SetConnectionMode(2);
    sent->AddHint(new Hints::CHintSetProgressRange(40));
    sent->AddHint(new Hints::CHintSetProgressPos(7));
    sent->AddHint(new Hints::CHintProgressActionSwitched("Uploading", 3));
    sent->AddHint(new Hints::CHintProgressFolderSwitched("Mailbox\\Inbox", "00AA"));
    sent->AddHint(new Hints::CHintValidatePartnership("{GROUP}"));
    CNotifPtr got = RoundTrip(*sent);
    ASSERT_TRUE(got);
    ASSERT_EQ(row.type, got->GetType());
    EXPECT_EQ(kProtocolVersion, got->GetProtocolVersion());
    // Types 3 and 5 write no base body at all. The handshake lies between: it carries name and
    // hints but no mode.
    bool noBase = row.type == 3 || row.type == 5;
    bool handshake = row.type == 1;
    // Without a mode on the wire, the receiver's object keeps the 0 it was constructed with.
    EXPECT_EQ(noBase ? 0 : handshake ? 0 : 2, got->GetConnectionMode());
    EXPECT_EQ(noBase ? "RECEIVER" : "SENDER", got->GetComputerName());
    Hints::CHintsVector hints = got->GetHints();
    if (noBase) {
      // The sender did add five hints; for these two classes they are not written.
      EXPECT_TRUE(hints.empty());
    } else {
      // Fatal, because the lines below index the list. They also expect the hints in the order in
      // which they were added.
      ASSERT_EQ(5u, hints.size());
      EXPECT_EQ(40, dynamic_cast<Hints::CHintSetProgressRange&>(*hints[0]).GetValue());
      EXPECT_EQ(7, dynamic_cast<Hints::CHintSetProgressPos&>(*hints[1]).GetValue());
      auto& action = dynamic_cast<Hints::CHintProgressActionSwitched&>(*hints[2]);
      EXPECT_EQ("Uploading", action.GetName());
      EXPECT_EQ(3, action.GetAction());
      auto& folder = dynamic_cast<Hints::CHintProgressFolderSwitched&>(*hints[3]);
      EXPECT_EQ("Mailbox\\Inbox", folder.GetFolderName());
      EXPECT_EQ("00AA", folder.GetFolderId());
      EXPECT_EQ("{GROUP}", dynamic_cast<Hints::CHintValidatePartnership&>(*hints[4]).GetPartnership());
    }
    // Comes after the type check, since the row's casts depend on the right class.
    row.check(*sent, *got);
  }
}

// Spells the expected bytes out item by item. A round trip cannot notice a change that writer and
// reader make alike, yet such a change would break talking to a peer that has not made it.
TEST(Protocol, WireFormsOfTheBaseBodyAndOfChosenBodies) {
  setenv("COMPUTERNAME", "PC", 1);
  auto body = [](const CNotif& n) { return Bytes([&](VmMemoryArchive& ar) { n.Serialize(ar); }); };
  auto base = [](int mode) {
    // The version is given as the literal 264 and not as the constant, so changing the constant
    // shows up here. The last two ints are the version and the count of an empty hint list.
    return Bytes([&](VmMemoryArchive& ar) { ar.WriteInt(mode).WriteInt(264).WriteStringA("PC").WriteInt(1).WriteInt(0); });
  };
  EXPECT_EQ(base(0), body(CNotifSyncAbort()));
  // This class starts in mode 1 without being told, unlike the others compared here.
  EXPECT_EQ(base(1), body(CNotifRegisterEventReceiver()));
  EXPECT_EQ(base(0) + Bytes([](VmMemoryArchive& ar) {
              // The key "K" stands before the folder "F", although the constructor is given them
              // in the opposite order.
              ar.WriteInt(1).WriteStringA("P").WriteInt(1).WriteStringA("K").WriteStringA("F");
            }),
            body(CNotifPreSyncSteps("P", 1, "F", "K")));
  // This body has no version int, so with no profiles it is just two empty strings.
  EXPECT_EQ(base(0) + Bytes([](VmMemoryArchive& ar) { ar.WriteStringA("").WriteStringA(""); }),
            body(CNotifEnumProfilesResponse({}, "")));
  EXPECT_EQ(base(0) + Bytes([](VmMemoryArchive& ar) {
              ar.WriteInt(1).WriteStringA("P").WriteStringA("F").WriteInt(1).WriteInt(0);
            }),
            body(CNotifDeleteItems("P", "F", VmGuidVector())));
  // No base body: the frame body starts with int 1.
  EXPECT_EQ(0, body(CNotifDownloadItemResponse()).find(Bytes([](VmMemoryArchive& ar) { ar.WriteInt(1); })));
  // A folder's listing written beforehand is the container's form, whether
  // copied into the body or sent from its own buffer after it, and whether
  // it was held whole or passed on to a file in pieces as it was written.
  for (size_t count : {size_t(2), size_t(6000)}) {
    // Two items keep the listing small, while 6000 make it long enough for the spooling archive to
    // pass pieces on.
    CItemsContainerPtr items = new CItemsContainer();
    for (size_t k = 0; k < count; ++k) items->Put(MakeItem(("item " + std::to_string(k)).c_str()));
    for (bool spooled : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (spooled ? " spooled" : " in memory"));
      // Both archives are held through the same pointer type, so the message is given either kind
      // in the same way.
      CRefCountPtr<VmMemoryArchive> listing = spooled ? new VmSpoolArchive() : new VmMemoryArchive();
      items->Serialize(*listing);
      if (spooled && count > 2) {
        // More than three pieces were written while at most two are held in memory, so the listing
        // really was passed on and the case tests what it is meant to.
        ASSERT_GT(listing->GetTotalSize(), 3u * VmSpoolArchive::kPiece);
        EXPECT_LE(listing->GetCapacity(), 2 * VmSpoolArchive::kPiece);
      }
      CNotifGetFolderContentResponse written(listing);
      const std::string whole = body(CNotifGetFolderContentResponse(items));
      // EXPECT_TRUE with == and not EXPECT_EQ, so that a failure does not print two long binary
      // strings.
      EXPECT_TRUE(whole == body(written));
      CNotifPtr got = RoundTrip(written);
      ASSERT_TRUE(got);
      EXPECT_TRUE(RecordBytes(*items) == RecordBytes(*As<CNotifGetFolderContentResponse>(*got).GetItems()));
      // Read where it was made.
      EXPECT_TRUE(RecordBytes(*items) == RecordBytes(*written.GetItems()));
    }
  }
}

// Short and old bodies keep the receiver's defaults.
TEST(Protocol, OlderAndShorterBodiesReadWithDefaults) {
  setenv("COMPUTERNAME", "ME", 1);
  // Lays out what the factory reads, an id and then the body, without a socket or a frame length.
  // The archive is rewound because writing leaves it at its end.
  auto read = [](long type, const std::function<void(VmMemoryArchive&)>& write) {
    VmMemoryArchive ar;
    ar.WriteInt(static_cast<int32_t>(type));
    write(ar);
    ar.Rewind();
    return CAllNotifFactory::CreateObject(ar);
  };
  // The body says version 1, so the name "OTHER" behind it is not read and the receiver's own name
  // remains.
  CNotifPtr h = read(1, [](VmMemoryArchive& ar) { ar.WriteInt(1).WriteStringA("OTHER").WriteInt(1).WriteInt(0); });
  EXPECT_EQ("ME", h->GetComputerName());
  CNotifPtr r = read(17, [](VmMemoryArchive&) {});
  // The class itself starts in mode 1, but Deserialize sets the mode to 0 before it reads, and an
  // empty body has nothing to replace that.
  EXPECT_EQ(0, r->GetConnectionMode());
  EXPECT_EQ(kProtocolVersion, r->GetProtocolVersion());
  CNotifPtr a = read(22, [](VmMemoryArchive& ar) {
    // A full base body whose single hint, id 1002, has a version 1 body. The string "n" belongs to
    // that old form and must not end up in the name.
    ar.WriteInt(2).WriteInt(264).WriteStringA("X").WriteInt(1).WriteInt(1).WriteInt(1002).WriteInt(1).WriteStringA("n");
  });
  ASSERT_EQ(1u, a->GetHints().size());
  EXPECT_EQ("", dynamic_cast<Hints::CHintProgressActionSwitched&>(*a->GetHints()[0]).GetName());
  CNotifPtr t = read(10, [](VmMemoryArchive& ar) { ar.WriteInt(0).WriteInt(264).WriteStringA("X").WriteInt(1).WriteInt(0); });
  // The base body is complete but the time is missing; the result has to be 0 and not the clock of
  // the receiver.
  EXPECT_EQ(0, dynamic_cast<CNotifSynchronizeTime&>(*t).GetTime());
  // A data block that claims more bytes than the frame holds reads as empty.
  CNotifPtr d = read(5, [](VmMemoryArchive& ar) {
    ar.WriteInt(1);
    CItemDesc().Serialize(ar);
    // The size promises 1000 bytes and 3 follow.
    ar.WriteInt(1000).WriteRaw("abc", 3);
  });
  EXPECT_EQ(0u, dynamic_cast<CNotifDownloadItemResponse&>(*d).GetData()->GetSize());
}

// Hint bodies carry no length: an unknown hint fails the whole message, as do
// counts that the bytes present cannot hold.
TEST(Protocol, DamagedMessagesFailInsteadOfMisreading) {
  struct Case {
    long type;
    std::function<void(VmMemoryArchive&)> write;
    std::string error;
  } cases[] = {
      {26, [](VmMemoryArchive& ar) { ar.WriteInt(0).WriteInt(264).WriteStringA("X").WriteInt(1).WriteInt(2).WriteInt(999).WriteInt(1); },
       "Unknown hint 999 in message."},
      {26, [](VmMemoryArchive& ar) { ar.WriteInt(0).WriteInt(264).WriteStringA("X").WriteInt(1).WriteInt(0x7FFFFFFF); },
       "Hint 1 of 2147483647 is missing."},
      {9, [](VmMemoryArchive& ar) {
         // 0x40000000 entries of 24 bytes come to a multiple of 2^32, so a length check in 32-bit
         // arithmetic would see 0 and accept the count. The base body is intact, so the reader
         // does get as far as the id list.
         ar.WriteInt(0).WriteInt(264).WriteStringA("X").WriteInt(1).WriteInt(0);
         ar.WriteInt(1).WriteStringA("P").WriteStringA("F").WriteInt(1).WriteInt(0x40000000);
       },
       "Item id list of 1073741824 entries is longer than its message."},
  };
  for (auto& c : cases) {
    VmMemoryArchive ar;
    ar.WriteInt(static_cast<int32_t>(c.type));
    c.write(ar);
    ar.Rewind();
    try {
      CAllNotifFactory::CreateObject(ar);
      // Reached when the damaged message was accepted; the text tells which case it was.
      ADD_FAILURE() << c.error;
    } catch (Error::VmExceptionText& e) {
      EXPECT_EQ(c.error, e.GetText());
    }
  }
}

// The reading threads do not know the heartbeat; the event receiver knows
// only the handshake and the heartbeat.
TEST(Protocol, FactoriesKnowTheirClassesOnly) {
  for (long id = 1; id <= 26; ++id) {
    // The id is added to the output because the loop would otherwise not show which class failed.
    EXPECT_EQ(id != 18, CNotifFactory::Knows(id)) << id;
    EXPECT_EQ(id == 1 || id == 18, CEventNotifFactory::Knows(id)) << id;
  }
  try {
    // The heartbeat is sent in good order; it is the reader's factory that does not know it.
    // RoundTrip hands the reader's exception on to the catch below.
    RoundTrip<CNotifFactory>(CNotifHeartbeat());
    ADD_FAILURE();
  } catch (Error::VmExceptionText& e) {
    // Position 0 means the text starts with these words; what follows depends on the size of the
    // frame.
    EXPECT_EQ(0u, e.GetText().find("Failed to instantiate object from socket stream. Stream size: '"));
  }
}

// An item's image is sent from its own buffer after the rest of the frame
// and, when the frame is spilled, taken over by the received message whole:
// the bytes on the wire are those of the message serialised in one archive,
// and the image arrives intact, for a frame kept in memory and a spilled one.
TEST(Protocol, ItemImagesTravelUncopiedInTheSameFrameBytes) {
  // mkdtemp writes the finished name into its argument, so this has to be an array that can be
  // changed and not a pointer to a literal.
  char tmpl[] = "/tmp/pw-protocol-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  // Moves the user's state directory into the scratch directory, so files put there during the
  // test go away with it.
  setenv("XDG_STATE_HOME", tmpl, 1);
  setenv("COMPUTERNAME", "SENDER", 1);
  // The first size stays below the reader's spill limit, the second is 12345 bytes above it, so
  // both ways of receiving are taken.
  for (size_t size : {size_t(1000), size_t(Net::CSocketReader::kSpillLimit + 12345)}) {
    SCOPED_TRACE(size);
    CNotifUploadItem sent("P", "F1", MakeItem("Big"), MakeData(size));
    // Builds the frame by hand. The length is not known at first, so a 0 holds its place; after
    // the rewind the total, which counts the length item too, is written over it.
    std::string expected = Bytes([&](VmMemoryArchive& ar) {
      ar.WriteInt(0);
      ar.WriteObject(static_cast<int32_t>(sent.GetType()), sent);
      int32_t total = static_cast<int32_t>(ar.GetSize());
      ar.Rewind();
      ar.WriteInt(total);
    });
    {
      CPair pair;
      std::thread writer([&] {
        Net::CSocketWriter(pair.a.Get()).WriteNotif(sent);
        // Ends the stream so that recv returns 0 after the last byte. Both ends stay open until
        // the pair is destroyed, so without this the loop below would wait for more.
        shutdown(pair.a.Get(), SHUT_WR);
      });
      std::string wire;
      char chunk[65536];
      // One recv may return any part of the frame, so the pieces are joined until the stream ends.
      for (ssize_t n; (n = recv(pair.b.Get(), chunk, sizeof(chunk), 0)) > 0;) wire.append(chunk, static_cast<size_t>(n));
      writer.join();
      EXPECT_TRUE(wire == expected);
    }
    // The same message is sent a second time, so the first sending must have left its image in
    // place.
    CNotifPtr got = RoundTrip(sent);
    ASSERT_TRUE(got);
    CRefCountPtr<VmMemoryBuffer> data = As<CNotifUploadItem>(*got).GetData();
    ASSERT_EQ(size, data->GetSize());
    EXPECT_EQ(0, std::memcmp(sent.GetData()->GetData(), data->GetData(), size));
    EXPECT_EQ("Big", As<CNotifUploadItem>(*got).GetItemDesc()->GetSubject());
  }
  std::string cleanup = std::string("rm -rf ") + tmpl;
  EXPECT_EQ(0, std::system(cleanup.c_str()));
}
