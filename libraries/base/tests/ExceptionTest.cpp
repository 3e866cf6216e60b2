/*
 * Checks how the exception classes build their text, report their throw site, show themselves in a
 * message box and survive a trip through an archive. A record is written as a type number followed
 * by the object's fields; CreateException turns the number into an empty object, and Deserialize
 * then fills it from the same archive position. The tests compare the getters before and after.
 * Message boxes go to a process-wide handler that the test swaps in, so nothing appears on screen.
 */
#include <gtest/gtest.h>

#include <memory>

#include "VmExceptionCommon.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmMemoryArchive.h"
#include "VmHelpers.h"
#include "VmTerminateException.h"

using namespace Error;

TEST(VmException, KeepsOnlyTheFileNameOfTheThrowSite) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\a/b", "a/b"},  // cut after the last backslash even when a slash follows
      {"src\\ui\\ImageEx.cpp", "ImageEx.cpp"},
      {"a/b", "b"},
      {"../libraries/base/src/Foo.cpp", "Foo.cpp"},
      {"name", "name"},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    VmExceptionText e("t", c.path, "CFoo::Bar", 12);
    EXPECT_EQ(e.GetFile(), c.name) << (c.path ? c.path : "(null)");
  }
  // The constructor without a function name leaves it empty, and the line number still lands in
  // its own field.
  VmExceptionText noFunction("t", "x.cpp", 3);
  EXPECT_EQ(noFunction.GetFunction(), "");
  EXPECT_EQ(noFunction.GetLine(), 3);
}

TEST(VmException, Texts) {
  EXPECT_EQ(VmExceptionText("plain", __FILE__, 1).GetText(), "plain");
  EXPECT_EQ(VmExceptionCommon(0, "abc", __FILE__, 1).GetText(), "(0) abc");

  // A code the system explains: trimmed message, code, an empty line, text.
  std::string system = TrimStr(GetSystemErrorText(ERROR_ACCESS_DENIED));
  // Stops here if the system has no message, because the expected text below is put together from
  // it.
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(VmExceptionCommon(ERROR_ACCESS_DENIED, "abc", __FILE__, 1).GetText(), system + " (0xd)\n\nabc");

  // The caller's text comes first, then a blank and a line break, then description, symbolic name
  // and code. With an empty text the break goes too, and code 0 has no name, which leaves only "
  // (0).".
  EXPECT_EQ(VmExceptionMAPI(static_cast<HRESULT>(0x80040107), "Open failed", __FILE__, 1).GetText(),
            "Open failed \nInvalid object entry id (MAPI_E_INVALID_ENTRYID) (0x80040107).");
  EXPECT_EQ(VmExceptionMAPI(static_cast<HRESULT>(0x80040107), "", __FILE__, 1).GetText(),
            "Invalid object entry id (MAPI_E_INVALID_ENTRYID) (0x80040107).");
  EXPECT_EQ(VmExceptionMAPI(0, "", __FILE__, 1).GetText(), " (0).");
  EXPECT_EQ(VmExceptionMAPI(static_cast<HRESULT>(0x00040380), "", __FILE__, 1).GetText(),
            "MAPI_W_ERRORS_RETURNED (0x40380).");
  EXPECT_EQ(VmExceptionMAPI(E_INVALIDARG, "", __FILE__, 1).GetText(), "MAPI_E_INVALID_PARAMETER (0x80070057).");
  // A code outside the table: the system message, untrimmed, then the code.
  std::string untrimmed = GetSystemErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(VmExceptionMAPI(ERROR_FILE_NOT_FOUND, "", __FILE__, 1).GetText(), untrimmed + " (0x2).");
}

TEST(VmException, ShowMessageBoxShowsTextOrLocation) {
  struct Shown {
    std::string text, caption;
    UINT type = 0;
  } shown;
  // The handler holds a reference to the local variable shown, so the previous handler must be
  // back in place before this function ends.
  auto previous = Platform::SetMessageBoxHandler([&](HWND, const std::string& text, const std::string& caption, UINT type) {
    shown = {text, caption, type};
    return IDOK;
  });
  // The text is trimmed at both ends before it is shown: "  Disk full \n" arrives as "Disk full".
  EXPECT_EQ(VmExceptionText("  Disk full \n", "a\\b.cpp", "C::F", 7).ShowMessageBox(), IDOK);
  EXPECT_EQ(shown.text, "Disk full");
  EXPECT_EQ(shown.caption, "Error");
  EXPECT_EQ(shown.type, 0x50010u);

  // With no text to show, the box falls back to a fixed sentence plus the throw site, with the
  // file already cut to "b.cpp". The style passed in replaces the default one.
  VmExceptionText("", "a\\b.cpp", "C::F", 7).ShowMessageBox(MB_OK);
  EXPECT_EQ(shown.text, "Unknown error occured\nFile: b.cpp, Line: 7");
  EXPECT_EQ(shown.type, static_cast<UINT>(MB_OK));
  Platform::SetMessageBoxHandler(previous);
}

TEST(VmException, ArchiveRoundTripAndClone) {
  std::vector<std::unique_ptr<VmException>> originals;
  originals.emplace_back(new VmExceptionText("text", "dir/t.cpp", "CT::Run", 11));
  originals.emplace_back(new VmExceptionCommon(13, "common", "dir\\c.cpp", "CC::Run", 22));
  originals.emplace_back(new VmExceptionMAPI(static_cast<HRESULT>(0x8004010F), "mapi", "m.cpp", "CM::Run", 33));
  for (const auto& e : originals) {
    VmMemoryArchive ar;
    ar.WriteObject(e->GetType(), *e);
    ar.Rewind();
    int32_t type = 0;
    ar.ReadInt(type);
    VmExceptionPtr copy = CreateException(type);
    ASSERT_TRUE(copy) << type;
    copy->Deserialize(ar);
    // Nothing may be left over, as Deserialize has to consume exactly the fields that were
    // written; otherwise the next record in an archive would start at the wrong byte.
    EXPECT_EQ(ar.GetLeft(), 0u);
    EXPECT_EQ(copy->GetType(), e->GetType());
    EXPECT_EQ(copy->GetText(), e->GetText());
    EXPECT_EQ(copy->GetFile(), e->GetFile());
    EXPECT_EQ(copy->GetFunction(), e->GetFunction());
    EXPECT_EQ(copy->GetLine(), e->GetLine());

    // Clone hands a raw pointer to the caller, who must delete it.
    std::unique_ptr<VmException> clone(e->Clone());
    EXPECT_EQ(clone->GetType(), e->GetType());
    EXPECT_EQ(clone->GetText(), e->GetText());
    EXPECT_EQ(clone->GetFile(), e->GetFile());
    EXPECT_EQ(clone->GetLine(), e->GetLine());
  }
  // The source is a temporary that dies at the end of this statement, so the clone must hold its
  // own data and keep the derived class.
  std::unique_ptr<VmException> mapi(VmExceptionMAPI(5, "x", "f.cpp", "A::B", 9).Clone());
  ASSERT_NE(dynamic_cast<VmExceptionMAPI*>(mapi.get()), nullptr);
  EXPECT_EQ(mapi->GetType(), 3);
  EXPECT_EQ(static_cast<VmExceptionMAPI*>(mapi.get())->GetCode(), 5);
  EXPECT_EQ(CreateException(1), nullptr);
}

TEST(VmException, DamagedArchiveKeepsFieldsAndNeverOverrunsThem) {
  // File and function as usual, then a line item that claims 8 bytes.
  VmMemoryArchive ar;
  ar.WriteStringA("f.cpp").WriteStringA("A::B");
  int32_t count = 8;
  // Only the first four bytes belong to the line number. The second value must be skipped: copied
  // along, it would run past the field, and left unread, it would be taken for the length of
  // "text".
  int32_t line[2] = {77, 0x7EEEEEEE};
  ar.WriteRaw(&count, 4).WriteRaw(line, 8);
  ar.WriteStringA("text");
  ar.Rewind();
  VmExceptionText e;
  e.Deserialize(ar);
  EXPECT_EQ(e.GetLine(), 77);
  EXPECT_EQ(e.GetText(), "text");

  // A truncated record leaves what is missing as it was.
  VmMemoryArchive cut;
  cut.WriteStringA("g.cpp");
  cut.Rewind();
  // Starts with values in every field, so that the one field present in the archive, the file
  // name, can be told from those that keep their old value.
  VmExceptionCommon c(5, "keep", "h.cpp", "X::Y", 4);
  c.Deserialize(cut);
  EXPECT_EQ(c.GetFile(), "g.cpp");
  EXPECT_EQ(c.GetFunction(), "X::Y");
  EXPECT_EQ(c.GetCode(), 5);
  EXPECT_EQ(c.GetMessageText(), "keep");
}

TEST(VmException, TerminateExceptionPassesFamilyHandlers) {
  bool passed = false;
  try {
    try {
      // A handler for a base class also catches what derives from it, so reaching the outer
      // handler shows that this type stands outside the VmException family.
      throw VmTerminateException();
    } catch (const VmException&) {
      FAIL() << "caught by the family handler";
    }
  } catch (const VmTerminateException&) {
    passed = true;
  }
  EXPECT_TRUE(passed);
}
