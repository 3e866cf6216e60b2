// XML helpers and SAX handlers over the XML layer, on Atom-like samples:
// selection by names as written, find-or-create, namespace handling in the
// written entry (checked with xmllint), one stream feeding SAX and DOM,
// progress and cancellation, and hostile input refused.
#include "XmlHelpers.h"

#include "Streams.h"
#include "textconv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// The tests depend on the counts and shapes here: totalResults equals the number of entries, the
// first entry has two links, two kvd:who and a single kvd:when, and empty and mixed are the
// awkward cases for reading text. The title holds the UTF-8 bytes of U+00E9.
const char* const kFeed =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<feed xmlns='http://www.w3.org/2005/Atom' xmlns:kvd='urn:kvd' xmlns:kelvo='urn:kelvo' "
    "xmlns:os='urn:os'>\n"
    "  <os:totalResults>2</os:totalResults>\n"
    "  <entry>\n"
    "    <id>one</id><title>Caf\xC3\xA9</title><empty/><mixed><b>x</b>t</mixed>\n"
    "    <link rel='alternate' href='https://h/alt'/><link rel='edit' href='https://h/edit/1'/>\n"
    "    <kvd:who rel='urn:kvd#event.organizer' email='a@b'/><kvd:who rel='urn:kvd#event.attendee' email='c@d'/>\n"
    "    <kvd:when startTime='2010-05-01'><kvd:reminder method='email' minutes='5'/>"
    "<kvd:reminder method='alert' minutes='10'/></kvd:when>\n"
    "    <kelvo:uid value='uid-1'/>\n"
    "  </entry>\n"
    "  <entry><id>two</id></entry>\n"
    "</feed>\n";

// Holds the one reference that CreateDOMDocument hands out and releases it at the end of the
// scope. Ref objects declared after a Doc are released before it.
struct Doc {
  Doc() { EXPECT_EQ(CreateDOMDocument(&d), S_OK); }
  ~Doc() { d->Release(); }
  IXMLDOMDocument* d = nullptr;
};

// Releases its pointer at the end of the scope. The overloaded & gives the address of p, so a Ref
// can be passed where a function returns an interface. It does not release what p already held, so
// pass it while p is still null.
template <typename T>
struct Ref {
  ~Ref() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  T* p = nullptr;
};

// The caller owns the result and frees it with SysFreeString, or with VariantClear once it sits in
// a VARIANT.
BSTR B(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

std::u16string W(const std::string& s) {
  std::u16string out;
  // The cast stops a high byte from being sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9. Bytes
  // are widened one by one and UTF-8 is not decoded, which is enough for the ASCII paths used
  // here.
  for (char c : s) out += static_cast<unsigned char>(c);
  return out;
}

bool LoadXml(IXMLDOMDocument* d, const std::string& text) {
  ByteArrayReadStream source(text.data(), static_cast<ULONG>(text.size()));
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  // The VARIANT borrows the local stream and is not cleared afterwards, so no reference is given
  // up that was never taken.
  v.punkVal = static_cast<IStream*>(&source);
  VARIANT_BOOL ok = VARIANT_FALSE;
  // The HRESULT is dropped and the answer rests on ok. It starts as VARIANT_FALSE, so a load that
  // fails without setting it still counts as a failure.
  d->load(v, &ok);
  return ok == VARIANT_TRUE;
}

// Returns a reference the caller must release, or null when nothing was found. Callers store it
// straight into the p of a Ref.
IXMLDOMNode* Select(IXMLDOMNode* from, const std::u16string& xpath) {
  IXMLDOMNode* n = nullptr;
  BSTR b = B(xpath);
  from->selectSingleNode(b, &n);
  SysFreeString(b);
  return n;
}

std::string RunXmllint(const std::string& xml) {
  char path[] = "/tmp/pw-xml-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
  close(fd);
  std::string out;
  // Messages are merged into the output and the exit code is added as the last line. A file
  // without complaints gives exactly "rc=0" and a newline, so even a warning breaks the
  // comparison.
  FILE* p = popen(("xmllint --noout --nonet " + std::string(path) + " 2>&1; echo rc=$?").c_str(), "r");
  char buffer[4096];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (p) pclose(p);
  unlink(path);
  return out;
}

// Lossy on purpose of searching and messages: each UTF-16 unit from 0x80 up becomes a question
// mark. Use Platform::Utf16ToUtf8 where the real text matters.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

TEST(XmlHelpers, ReadingByNamesAsWritten) {
  Doc doc;
  ASSERT_TRUE(LoadXml(doc.d, kFeed));
  Ref<IXMLDOMNode> entry;
  // The feed has a default namespace, yet the path has no prefix: names match as they are written
  // in the source. Of the two entries this takes the first, the one with id "one".
  entry.p = Select(doc.d, u"feed/entry");
  ASSERT_TRUE(entry.p);
  std::u16string text = u"unchanged";
  EXPECT_EQ(SelectNodeText(entry.p, u"id", text), S_OK);
  EXPECT_EQ(text, u"one");
  EXPECT_EQ(SelectNodeText(entry.p, u"title", text), S_OK);
  EXPECT_EQ(text, u"Caf\u00e9");
  // The entry has two links, and the predicate skips the alternate one that comes first.
  EXPECT_EQ(SelectNodeAttributeText(entry.p, u"link[@rel='edit']", u"href", text), S_OK);
  EXPECT_EQ(text, u"https://h/edit/1");
  EXPECT_EQ(SelectNodeValue(entry.p, u"link[@rel='edit']/@href", text), S_OK);
  EXPECT_EQ(text, u"https://h/edit/1");
  EXPECT_EQ(SelectNodeAttributeText(entry.p, u"kelvo:uid", u"value", text), S_OK);
  EXPECT_EQ(text, u"uid-1");
  EXPECT_EQ(SelectNodeText(entry.p, u"kvd:when/kvd:reminder[@method='alert']/@minutes", text), S_OK);
  EXPECT_EQ(text, u"10");

  // Resets the text so that the check after the misses proves that none of them wrote to it.
  text = u"unchanged";
  const struct {
    const char16_t* xpath;
    HRESULT expected;
  } misses[] = {
      {u"nothing", S_FALSE},          // no match
      {u"empty", S_FALSE},            // no child at all
      {u"mixed", E_INVALIDARG},       // first child an element
      {u"uid", S_FALSE},              // the prefix is part of the name
  };
  for (const auto& m : misses) EXPECT_EQ(SelectNodeText(entry.p, m.xpath, text), m.expected) << Narrow(m.xpath);
  EXPECT_EQ(SelectNodeAttributeText(entry.p, u"kelvo:uid", u"missing", text), S_FALSE);
  EXPECT_EQ(text, u"unchanged");
  // An element's value is null and does not convert to text.
  EXPECT_TRUE(FAILED(SelectNodeValue(entry.p, u"id", text)));
}

// A plain name is answered without XPath; the nodes must be those that the
// same step written as a path ("./name") finds.
TEST(XmlHelpers, PlainNamesFindWhatTheirPathFormFinds) {
  Doc doc;
  ASSERT_TRUE(LoadXml(doc.d, kFeed));
  Ref<IXMLDOMNode> feed, entry;
  feed.p = Select(doc.d, u"feed");
  entry.p = Select(feed.p, u"entry");
  ASSERT_TRUE(entry.p);
  // Returns the XML of each match in list order, so comparing two results checks both content and
  // order. A failed selectNodes also gives an empty list and looks the same as no match.
  auto names = [](IXMLDOMNode* from, const std::u16string& xpath) {
    std::vector<std::u16string> out;
    IXMLDOMNodeList* list = nullptr;
    BSTR b = B(xpath);
    if (SUCCEEDED(from->selectNodes(b, &list)) && list) {
      long n = 0;
      list->get_length(&n);
      for (long i = 0; i < n; ++i) {
        IXMLDOMNode* node = nullptr;
        list->get_item(i, &node);
        BSTR xml = nullptr;
        node->get_xml(&xml);
        out.emplace_back(xml, SysStringLen(xml));
        SysFreeString(xml);
        node->Release();
      }
      list->Release();
    }
    SysFreeString(b);
    return out;
  };
  for (const char16_t* name : {u"entry", u"id", u"kvd:who", u"kvd:when", u"kelvo:uid", u"uid", u"who",
                               u"os:totalResults", u"totalResults", u"nothing", u"link"}) {
    // Picks a start node that has the named child. "otal" matches totalResults with and without
    // its prefix, which like entry is looked up under feed. The other names are looked up under
    // the first entry.
    IXMLDOMNode* from = std::u16string(name) == u"entry" || std::u16string(name).find(u"otal") != std::u16string::npos
                            ? feed.p
                            : entry.p;
    EXPECT_EQ(names(from, name), names(from, u"./" + std::u16string(name))) << Narrow(name);
  }
  // Fixed counts are needed besides the comparison above, which would also pass if both forms
  // found nothing.
  EXPECT_EQ(names(feed.p, u"entry").size(), 2u);
  EXPECT_EQ(names(entry.p, u"kvd:who").size(), 2u);
  EXPECT_TRUE(names(entry.p, u"who").empty()) << "the prefix is part of the name";
}

TEST(XmlHelpers, FindOrCreate) {
  Doc doc;
  ASSERT_TRUE(LoadXml(doc.d, kFeed));
  Ref<IXMLDOMNode> entry;
  entry.p = Select(doc.d, u"feed/entry");
  ASSERT_TRUE(entry.p);

  Ref<IXMLDOMNode> who;
  // Two kvd:who elements share the name, so the email value decides. The final false means a
  // missing element is not created, and the rel read below shows that the second one was found.
  ASSERT_EQ(FindElementByAttribute(doc.d, entry.p, u"kvd:who", u"urn:kvd", u"email", u"c@d", &who, false), S_OK);
  std::u16string rel;
  EXPECT_EQ(GetAttributeText(who.p, u"rel", rel), S_OK);
  EXPECT_EQ(rel, u"urn:kvd#event.attendee");

  // Two matches and no filter: nothing found, so a third one is made.
  Ref<IXMLDOMNode> link;
  EXPECT_EQ(FindPlainElement(entry.p, u"link", &link), E_FAIL);
  ASSERT_EQ(FindOrCreatePlainElement(doc.d, entry.p, u"link", &link, true), S_OK);
  Ref<IXMLDOMNodeList> links;
  BSTR b = B(u"link");
  ASSERT_EQ(entry->selectNodes(b, &links), S_OK);
  SysFreeString(b);
  long count = 0;
  links->get_length(&count);
  // The feed has two links and the call above added one. A count of 2 would mean that an existing
  // link was returned.
  EXPECT_EQ(count, 3);

  Ref<IXMLDOMNode> reminder;
  Ref<IXMLDOMNode> when;
  // The entry has exactly one kvd:when, so it is found even with creation turned off.
  ASSERT_EQ(FindOrCreateElement(doc.d, entry.p, u"kvd:when", u"urn:kvd", &when, false), S_OK);
  // The feed has reminders with the methods email and alert, but not sms. With true, a new element
  // is made that already carries the attribute searched for, as the check below reads back.
  ASSERT_EQ(FindElementByAttribute(doc.d, when.p, u"kvd:reminder", u"urn:kvd", u"method", u"sms", &reminder, true),
            S_OK);
  std::u16string method;
  EXPECT_EQ(GetAttributeText(reminder.p, u"method", method), S_OK);
  EXPECT_EQ(method, u"sms");
  Ref<IXMLDOMNode> id;
  ASSERT_EQ(FindNode(entry.p, NODE_ELEMENT, u"id", &id), S_OK);
  Ref<IXMLDOMNode> idText;
  // The node type is part of the match: id exists as an element of the entry, so asking for an
  // attribute of that name fails.
  EXPECT_EQ(FindNode(entry.p, NODE_ATTRIBUTE, u"id", &idText), E_FAIL);
}

TEST(XmlHelpers, WrittenEntryIsWellFormedAndWithoutEmptyNamespaces) {
  Doc doc;
  Ref<IXMLDOMNode> entry;
  ASSERT_EQ(CreateNode(doc.d, nullptr, NODE_ELEMENT, u"entry", u"http://www.w3.org/2005/Atom", &entry), S_OK);
  // The prefixes are declared on the entry before any prefixed child is added, so the children can
  // use them without declaring them again.
  ASSERT_EQ(SetAttribute(doc.d, entry.p, u"xmlns:kvd", u"urn:kvd"), S_OK);
  ASSERT_EQ(SetAttribute(doc.d, entry.p, u"xmlns:kelvo", u"urn:kelvo"), S_OK);
  Ref<IXMLDOMNode> title, text, when, uid;
  ASSERT_EQ(AppendPlainElement(doc.d, entry.p, u"title", &title), S_OK);
  ASSERT_EQ(AppendTextNode(doc.d, title.p, u"Lunch <& \"caf\u00e9\">", &text), S_OK);
  ASSERT_EQ(FindOrCreateElement(doc.d, entry.p, u"kvd:when", u"urn:kvd", &when, true), S_OK);
  ASSERT_EQ(SetAttribute(doc.d, when.p, u"startTime", u"2010-05-01T10:00:00Z"), S_OK);
  ASSERT_EQ(SetAttribute(doc.d, when.p, u"startTime", u"2010-05-01T11:00:00Z"), S_OK);  // replaces
  ASSERT_EQ(AppendElement(doc.d, entry.p, u"kelvo:uid", u"urn:kelvo", &uid), S_OK);

  std::u16string xml;
  ASSERT_EQ(GetXmlWithoutEmptyNamespaces(entry.p, xml), S_OK);
  std::string narrow = Narrow(xml);
  EXPECT_EQ(narrow.find("xmlns=\"\""), std::string::npos) << narrow;
  // In "T11:00:00Z" the time starts one character after the T, so equality means that the last
  // "T1" belongs to the new time. If both were missing, the sides would be npos and 0, and the
  // check would still fail.
  EXPECT_EQ(narrow.find("11:00:00Z"), narrow.rfind("T1") + 1) << narrow;
  EXPECT_EQ(narrow.find("10:00:00Z"), std::string::npos) << narrow;
  // kvd is declared once, on the entry.
  EXPECT_EQ(narrow.find("xmlns:kvd"), narrow.rfind("xmlns:kvd")) << narrow;
  // startTime directly after the element name shows that kvd:when carries no namespace declaration
  // in front of it.
  EXPECT_NE(narrow.find("<kvd:when startTime="), std::string::npos) << narrow;
  // In text, < and & must be escaped while a double quote may stay. The search stops before the
  // accented letter, which Narrow has turned into a question mark.
  EXPECT_NE(narrow.find("Lunch &lt;&amp; \"caf"), std::string::npos) << narrow;

  BSTR raw = nullptr;
  entry->get_xml(&raw);
  std::u16string full(raw, SysStringLen(raw));
  SysFreeString(raw);
  // The full XML goes in as real UTF-8, because xmllint assumes that encoding when there is no XML
  // declaration. Narrow would hide a wrongly written character.
  EXPECT_EQ(RunXmllint(Platform::Utf16ToUtf8(full)), "rc=0\n");

  // The empty declaration a plain element can carry is taken out.
  Doc other;
  ASSERT_TRUE(LoadXml(other.d, "<a xmlns='urn:x'><b xmlns=''>t</b></a>"));
  Ref<IXMLDOMNode> a;
  a.p = Select(other.d, u"a");
  ASSERT_EQ(GetXmlWithoutEmptyNamespaces(a.p, xml), S_OK);
  // Just the declaration itself is cut out. The space before it stays, which gives "<b >", still
  // well-formed.
  EXPECT_EQ(xml, u"<a xmlns=\"urn:x\"><b >t</b></a>");
}

class RecordingMonitor : public NullProgressMonitor {
 public:
  void BeginTask(const std::u16string& name, int total) override {
    task = name;
    this->total = total;
  }
  void Worked(int work) override { worked += work; }
  void SubTask(const std::u16string& name) override { last = name; }
  // A negative cancelAfter never cancels. With 1, the answer turns true as soon as one unit of
  // work has been reported.
  bool IsCanceled() override { return cancelAfter >= 0 && worked >= cancelAfter; }
  std::u16string task, last;
  // total starts at -1, a value that tells "BeginTask was never called" apart from a task with a
  // total of 0.
  int total = -1, worked = 0, cancelAfter = -1;
};

// The reader pulls from the tee, which pulls from the feed and copies the same bytes to the
// document's stream. One pass thus serves both the handler and the document. The handlers stay the
// caller's and must live until this returns.
HRESULT ParseFeed(const std::string& feed, ISAXContentHandler* handler, SAXErrorHandler* errors,
                  IXMLDOMDocument* dom = nullptr) {
  ISAXXMLReader* reader = nullptr;
  EXPECT_EQ(CreateSAXXMLReader(&reader), S_OK);
  reader->putContentHandler(handler);
  reader->putErrorHandler(errors);
  ByteArrayReadStream source(feed.data(), static_cast<ULONG>(feed.size()));
  IStream* domStream = nullptr;
  if (dom) dom->QueryInterface(IID_IStream, reinterpret_cast<void**>(&domStream));
  ByteArrayWriteStream sink;
  // Without a document the copy goes into a local sink that is thrown away, so both kinds of call
  // run through the same tee.
  calendar_tidelink_addin::DomBuilderReadStream tee(&source, domStream ? domStream : &sink);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = static_cast<IStream*>(&tee);
  HRESULT hr = reader->parse(v);
  reader->Release();
  // The tee writes to this stream during the whole parse, so it is released after the parse has
  // ended.
  if (domStream) domStream->Release();
  return hr;
}

TEST(XmlHelpers, OneDownloadFeedsProgressAndDocument) {
  Doc doc;
  RecordingMonitor monitor;
  // The handler is given "totalResults" and still reacts to os:totalResults, so it matches without
  // the prefix, unlike the selection helpers.
  ProgressContentHandler progress(u"Loading events", u"totalResults", u"entry", &monitor);
  SAXErrorHandler errors;
  ASSERT_EQ(ParseFeed(kFeed, &progress, &errors, doc.d), S_OK);
  EXPECT_EQ(monitor.task, u"Loading events");
  EXPECT_EQ(monitor.total, 2);
  EXPECT_EQ(monitor.worked, 2);
  // The total of 2 comes from totalResults ahead of the entries, and each entry then adds one, so
  // the last message reads "2 out of 2".
  EXPECT_EQ(monitor.last, u"2 out of 2");
  EXPECT_TRUE(errors.errors().empty());
  std::u16string id;
  EXPECT_EQ(SelectNodeText(doc.d, u"feed/entry[2]/id", id), S_OK);
  EXPECT_EQ(id, u"two");

  // A count of 0 starts no task and counts nothing.
  RecordingMonitor zero;
  ProgressContentHandler none(u"t", u"totalResults", u"entry", &zero);
  std::string empty = kFeed;
  // The first ">2<" in the feed is the content of totalResults. Both strings are 3 characters
  // long, so the rest of the feed is unchanged and still has two entries.
  empty.replace(empty.find(">2<"), 3, ">0<");
  ASSERT_EQ(ParseFeed(empty, &none, &errors), S_OK);
  EXPECT_EQ(zero.worked, 0);
  EXPECT_EQ(zero.total, 0);

  // Cancelled: the parse stops at the next element start.
  RecordingMonitor cancelled;
  // The first entry brings worked to 1, which makes IsCanceled true. The parse then ends before
  // the second entry is counted, so worked stays at 1.
  cancelled.cancelAfter = 1;
  ProgressContentHandler stopper(u"t", u"totalResults", u"entry", &cancelled);
  EXPECT_EQ(ParseFeed(kFeed, &stopper, &errors), E_FAIL);
  EXPECT_EQ(cancelled.worked, 1);
  // Cancelling makes parse fail but is not reported as an XML error, so a caller can tell the two
  // apart by the empty list.
  EXPECT_TRUE(errors.errors().empty());
}

TEST(XmlHelpers, HostileOrBrokenXmlIsRefused) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  // Each level repeats the one below ten times: a is 10 characters, b 100, c 1000 and d 10000, so
  // the two references in l would expand to 20000 characters.
  const std::string laughs =
      "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
      "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>]><l>&d;&d;</l>";
  const std::string external =
      "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><x>&e;</x>";
  const struct {
    const char* name;
    std::string xml;
  } cases[] = {
      {"deep nesting", deep},
      {"entity expansion", laughs},
      {"external entity", external},
      {"not well-formed", "<feed><entry></feed>"},
      {"undefined entity", "<x>&nope;</x>"},
  };
  // Each case goes through both routes, first the document and then the SAX reader, with a fresh
  // document so that nothing carries over from the case before.
  for (const auto& c : cases) {
    Doc doc;
    EXPECT_FALSE(LoadXml(doc.d, c.xml)) << c.name;
    Ref<IXMLDOMElement> root;
    // A refused load must not leave a partial tree behind: S_FALSE means that there is no root
    // element.
    EXPECT_EQ(doc.d->get_documentElement(&root), S_FALSE) << c.name;
    Ref<IXMLDOMParseError> error;
    ASSERT_EQ(doc.d->get_parseError(&error), S_OK);
    long code = 0;
    error->get_errorCode(&code);
    EXPECT_NE(code, 0) << c.name;

    SAXContentHandler nothing;
    SAXErrorHandler errors;
    EXPECT_TRUE(FAILED(ParseFeed(c.xml, &nothing, &errors))) << c.name;
    // One broken input gives exactly one report. ASSERT stops the test here if the list is empty,
    // as the next lines read element 0.
    ASSERT_EQ(errors.errors().size(), 1u) << c.name;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(errors.errors()[0].rfind(u"fatalError: ", 0), 0u) << c.name;
    EXPECT_EQ(errors.errors()[0].back(), u']') << c.name;
  }
}

TEST(XmlHelpers, DocumentSavesWellFormedUtf8) {
  Doc doc;
  ASSERT_TRUE(LoadXml(doc.d, kFeed));
  char path[] = "/tmp/pw-save-XXXXXX";
  int fd = mkstemp(path);
  // mkstemp is used just to reserve a unique name. The descriptor is closed at once, and save then
  // writes to the file by its path.
  close(fd);
  VARIANT dest;
  VariantInit(&dest);
  dest.vt = VT_BSTR;
  dest.bstrVal = B(W(path));
  ASSERT_EQ(doc.d->save(dest), S_OK);
  // Frees the string that B allocated, as the VARIANT owns it. The same holds for src below.
  VariantClear(&dest);
  std::string out;
  FILE* p = popen(("xmllint --noout --nonet " + std::string(path) + " 2>&1; echo rc=$?").c_str(), "r");
  char buffer[1024];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  EXPECT_EQ(out, "rc=0\n");
  Doc again;
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  // load takes a file path in a VT_BSTR as well as the stream in a VT_UNKNOWN that LoadXml passes.
  src.bstrVal = B(W(path));
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(again.d->load(src, &ok), S_OK);
  VariantClear(&src);
  std::u16string title;
  EXPECT_EQ(SelectNodeText(again.d, u"feed/entry/title", title), S_OK);
  // Reading back U+00E9 in a new document shows that the accented letter survived both the save
  // and the load.
  EXPECT_EQ(title, u"Caf\u00e9");
  unlink(path);
}

}  // namespace
