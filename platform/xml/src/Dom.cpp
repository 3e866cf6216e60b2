// DOM documents on libxml2 trees. A node object wraps one libxml2 node and
// holds a reference on its document object, which owns every libxml2 node:
// the tree, the nodes made but not (or no longer) attached, and the trees of
// earlier loads that node objects may still point into.
#include "comimpl.h"
#include "XmlText.h"
#include "msxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace xmllayer;

namespace {

// Compared with the bytes of one input added up over its Feed calls: 256 << 20 is 268,435,456, and
// an input of exactly that size still passes.
constexpr size_t kMaxInputBytes = 256u << 20;

class DocImpl;

// What every node object shares: the node and its document.
class NodeCore {
 public:
  NodeCore(xmlNodePtr node, DocImpl* doc);
  virtual ~NodeCore();
  // Not owned here. The document frees the node, and the reference on doc_ keeps the document from
  // going first.
  xmlNodePtr node_;
  // Held from constructor to destructor. The document's own object passes null to the constructor
  // and clears this field before the base destructor runs, so it never counts itself.
  DocImpl* doc_;
};

IXMLDOMNode* Wrap(xmlNodePtr node, DocImpl* doc);
// Common end of the navigation methods: wraps the node for the caller, or answers S_FALSE with
// null when there is none. S_FALSE passes SUCCEEDED, so a caller that needs a node must compare
// with S_OK.
HRESULT Hand(xmlNodePtr node, DocImpl* doc, IXMLDOMNode** out) {
  if (!out) return E_POINTER;
  *out = node ? Wrap(node, doc) : nullptr;
  return node ? S_OK : S_FALSE;
}

// Crosses from an interface pointer to the shared base. The cast gives null for an object that
// some other class implements, and the callers turn that into E_INVALIDARG.
NodeCore* Core(IUnknown* node) { return node ? dynamic_cast<NodeCore*>(node) : nullptr; }

std::u16string QualifiedName(xmlNodePtr node) {
  std::string name;
  if (node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) {
    // Attributes arrive here cast from xmlAttr. That structure matches xmlNode up to and including
    // ns, so these fields can be read, but the ones behind ns must not be. A node "when" with the
    // prefix "kvd" gives "kvd:when".
    if (node->ns && node->ns->prefix) name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":";
    name += reinterpret_cast<const char*>(node->name);
    return FromUtf8(name.c_str());
  }
  switch (node->type) {
    case XML_TEXT_NODE:
      return u"#text";
    case XML_CDATA_SECTION_NODE:
      return u"#cdata-section";
    case XML_COMMENT_NODE:
      return u"#comment";
    case XML_DOCUMENT_NODE:
      return u"#document";
    default:
      return FromUtf8(reinterpret_cast<const char*>(node->name));
  }
}

// Set on the XPath context so that libxml2 does not print its messages. The failure still reaches
// the caller as a null result.
void SilentError(void*, xmlErrorPtr) {}

// Rewrites the name tests of an expression to match names as written:
// "kvd:when" becomes *[name()='kvd:when'], "@rel" becomes @*[name()='rel'].
bool TranslateXPath(const std::string& in, std::string& out) {
  out.clear();
  // Tells operators from names: in "a div b" the word div follows a name and is an operator, while
  // at the start of an expression it is an element name. White space leaves the value as it was.
  std::string prev;  // kind of the previous token: "" start, "op", "name", "close"
  size_t i = 0;
  auto isNameStart = [](unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; };
  auto isNameChar = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80; };
  while (i < in.size()) {
    unsigned char c = in[i];
    // A literal is copied whole, so words inside the quotes are not taken for names. Without a
    // closing quote the expression is refused.
    if (c == '\'' || c == '"') {
      size_t end = in.find(static_cast<char>(c), i + 1);
      if (end == std::string::npos) return false;
      out += in.substr(i, end - i + 1);
      i = end + 1;
      prev = "close";
      continue;
    }
    if (isNameStart(c)) {
      size_t j = i;
      // A single colon belongs to the name if another name begins right after it. So "kvd:when" is
      // read as one name, while "child::a" stops before the double colon and leaves child to be
      // seen as an axis.
      while (j < in.size() && (isNameChar(in[j]) || (in[j] == ':' && j + 1 < in.size() && in[j + 1] != ':' &&
                                                     isNameStart(in[j + 1]))))
        ++j;
      std::string name = in.substr(i, j - i);
      size_t k = j;
      while (k < in.size() && std::isspace(static_cast<unsigned char>(in[k]))) ++k;
      // White space may stand before the parenthesis. Node tests such as text() take this way too
      // and stay as they are.
      bool function = k < in.size() && in[k] == '(';
      bool axis = k + 1 < in.size() && in[k] == ':' && in[k + 1] == ':';
      bool operatorName = prev == "name" || prev == "close";
      if (function || axis || (operatorName && (name == "and" || name == "or" || name == "div" || name == "mod"))) {
        out += name;
        prev = function ? "op" : axis ? "op" : "op";
      } else {
        if (name.find('\'') != std::string::npos) return false;
        // After "@" this is @*[...]: the attribute written so.
        out += "*[name()='" + name + "']";
        prev = "name";
      }
      i = j;
      continue;
    }
    if (std::isdigit(c)) {
      while (i < in.size() && (std::isdigit(static_cast<unsigned char>(in[i])) || in[i] == '.')) out += in[i++];
      prev = "close";
      continue;
    }
    out += static_cast<char>(c);
    // After an operand the star multiplies and counts as an operator; elsewhere it is a wildcard
    // and counts as an operand. This decides how a following "and" or "div" is read.
    if (c == ']' || c == ')' || c == '*' || c == '.') prev = (c == '*' && (prev == "name" || prev == "close")) ? "op" : "close";
    else if (!std::isspace(c)) prev = "op";
    ++i;
  }
  return true;
}

// ---------------------------------------------------------------- base
template <typename I>
class NodeBase : public I, public NodeCore {
 public:
  NodeBase(xmlNodePtr node, DocImpl* doc) : NodeCore(node, doc) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    // The base destructor gives back the hold on the document, which can delete the document too.
    // The count was copied to a local because the object is gone after this line.
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP get_nodeName(BSTR* name) override;
  STDMETHODIMP get_nodeValue(VARIANT* value) override;
  STDMETHODIMP put_nodeValue(VARIANT value) override;
  STDMETHODIMP get_nodeType(DOMNodeType* type) override;
  STDMETHODIMP get_parentNode(IXMLDOMNode** parent) override;
  STDMETHODIMP get_childNodes(IXMLDOMNodeList** children) override;
  STDMETHODIMP get_firstChild(IXMLDOMNode** child) override;
  STDMETHODIMP get_lastChild(IXMLDOMNode** child) override;
  STDMETHODIMP get_previousSibling(IXMLDOMNode** sibling) override;
  STDMETHODIMP get_nextSibling(IXMLDOMNode** sibling) override;
  STDMETHODIMP get_attributes(IXMLDOMNamedNodeMap** attributes) override;
  STDMETHODIMP removeChild(IXMLDOMNode* child, IXMLDOMNode** removed) override;
  STDMETHODIMP appendChild(IXMLDOMNode* child, IXMLDOMNode** appended) override;
  STDMETHODIMP hasChildNodes(VARIANT_BOOL* has) override;
  STDMETHODIMP get_ownerDocument(IXMLDOMDocument** document) override;
  STDMETHODIMP cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) override;
  STDMETHODIMP get_text(BSTR* text) override;
  STDMETHODIMP put_text(BSTR text) override;
  STDMETHODIMP get_xml(BSTR* xml) override;
  STDMETHODIMP selectNodes(BSTR expression, IXMLDOMNodeList** nodes) override;
  STDMETHODIMP selectSingleNode(BSTR expression, IXMLDOMNode** node) override;
  STDMETHODIMP get_namespaceURI(BSTR* uri) override;
  STDMETHODIMP get_prefix(BSTR* prefix) override;
  STDMETHODIMP get_baseName(BSTR* name) override;

 protected:
  // Shared by selectNodes and selectSingleNode. Finding nothing is a success with an empty vector;
  // a failure code means that the expression itself could not be used.
  HRESULT Select(BSTR expression, std::vector<xmlNodePtr>& found);
  // Starts at one: the creator owns the first reference and passes it on without another AddRef.
  std::atomic<ULONG> refs_{1};
};

// ---------------------------------------------------------------- lists
class NodeList : public ComObject<IXMLDOMNodeList, IID_IXMLDOMNodeList> {
 public:
  NodeList(std::vector<xmlNodePtr> nodes, DocImpl* doc);
  virtual ~NodeList();
  STDMETHODIMP get_item(long index, IXMLDOMNode** node) override {
    if (!node) return E_POINTER;
    if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) {
      *node = nullptr;
      return S_FALSE;
    }
    return Hand(nodes_[index], doc_, node);
  }
  STDMETHODIMP get_length(long* length) override {
    if (!length) return E_POINTER;
    *length = static_cast<long>(nodes_.size());
    return S_OK;
  }
  // The position moves on even past the end, so further calls keep answering S_FALSE until reset.
  STDMETHODIMP nextNode(IXMLDOMNode** node) override { return get_item(static_cast<long>(next_++), node); }
  STDMETHODIMP reset() override {
    next_ = 0;
    return S_OK;
  }

 private:
  // The nodes as they were when the list was made. Later changes to the tree do not show here, and
  // the wrappers are made anew on each request.
  std::vector<xmlNodePtr> nodes_;
  DocImpl* doc_;
  size_t next_ = 0;
};

// A live view of an element's attributes: the methods walk the element's own chain when called, so
// changes made elsewhere show at once. Namespace declarations are kept by libxml2 in another chain
// and are not listed.
class AttributeMap : public ComObject<IXMLDOMNamedNodeMap, IID_IXMLDOMNamedNodeMap> {
 public:
  AttributeMap(xmlNodePtr element, DocImpl* doc);
  virtual ~AttributeMap();
  STDMETHODIMP getNamedItem(BSTR name, IXMLDOMNode** item) override;
  STDMETHODIMP setNamedItem(IXMLDOMNode* item, IXMLDOMNode** added) override;
  STDMETHODIMP removeNamedItem(BSTR name, IXMLDOMNode** removed) override;
  STDMETHODIMP get_item(long index, IXMLDOMNode** item) override;
  STDMETHODIMP get_length(long* length) override;

 private:
  xmlAttrPtr Find(const std::u16string& name) const {
    for (xmlAttrPtr a = element_->properties; a; a = a->next)
      if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == name) return a;
    return nullptr;
  }
  xmlNodePtr element_;
  DocImpl* doc_;
};

// ---------------------------------------------------------------- node kinds
class ElementImpl : public NodeBase<IXMLDOMElement> {
 public:
  using NodeBase::NodeBase;
  STDMETHODIMP get_tagName(BSTR* name) override { return get_nodeName(name); }
  STDMETHODIMP getAttribute(BSTR name, VARIANT* value) override;
  STDMETHODIMP setAttribute(BSTR name, VARIANT value) override;
};

class AttributeImpl : public NodeBase<IXMLDOMAttribute> {
 public:
  using NodeBase::NodeBase;
  STDMETHODIMP get_name(BSTR* name) override { return get_nodeName(name); }
  STDMETHODIMP get_value(VARIANT* value) override { return get_nodeValue(value); }
  STDMETHODIMP put_value(VARIANT value) override { return put_nodeValue(value); }
};

class TextImpl : public NodeBase<IXMLDOMText> {
 public:
  using NodeBase::NodeBase;
  STDMETHODIMP get_data(BSTR* data) override { return get_text(data); }
};

// For comments, processing instructions and other kinds that have no interface of their own here.
class OtherImpl : public NodeBase<IXMLDOMNode> {
 public:
  using NodeBase::NodeBase;
};

// Holds copies of the error values, so a later load does not change an object already handed out.
class ParseError : public ComObject<IXMLDOMParseError, IID_IXMLDOMParseError> {
 public:
  virtual ~ParseError() = default;
  ParseError(long code, std::u16string reason, long line, long column)
      : code_(code), reason_(std::move(reason)), line_(line), column_(column) {}
  STDMETHODIMP get_errorCode(long* code) override {
    if (!code) return E_POINTER;
    *code = code_;
    return S_OK;
  }
  STDMETHODIMP get_reason(BSTR* reason) override { return ToBstr(reason_, reason); }
  STDMETHODIMP get_line(long* line) override {
    if (!line) return E_POINTER;
    *line = line_;
    return S_OK;
  }
  STDMETHODIMP get_linepos(long* column) override {
    if (!column) return E_POINTER;
    *column = column_;
    return S_OK;
  }

 private:
  long code_;
  std::u16string reason_;
  long line_, column_;
};

// ---------------------------------------------------------------- document
class DocImpl : public NodeBase<IXMLDOMDocument> {
 public:
  DocImpl() : NodeBase(nullptr, nullptr) {
    // The base was built with a null document, so no hold was taken; one on itself would keep the
    // count from reaching zero. The field is set now because the inherited methods reach the
    // document through it.
    doc_ = this;  // the document's own node object does not hold itself
    xml_ = xmlNewDoc(BAD_CAST "1.0");
    node_ = reinterpret_cast<xmlNodePtr>(xml_);
  }
  ~DocImpl() override {
    // The order matters from here on. Loose nodes are freed before the trees, because xmlFreeNode
    // looks at the node's document to learn which of its strings belong to the document's
    // dictionary.
    Abandon();
    for (auto& [text, compiled] : compiled_) xmlXPathFreeCompExpr(compiled);
    if (xpath_) xmlXPathFreeContext(xpath_);
    // Free the loose nodes that are roots; their children go with them.
    std::vector<xmlNodePtr> roots;
    // A node registered as loose may have been attached again since. It then has a parent and is
    // freed along with it. The roots are gathered before anything is freed, since freeing one root
    // may take other entries of the set with it.
    for (xmlNodePtr n : loose_)
      if (!n->parent) roots.push_back(n);
    for (xmlNodePtr n : roots) {
      // An attribute is an xmlAttr and not a full xmlNode, so it has its own free function.
      if (n->type == XML_ATTRIBUTE_NODE)
        xmlFreeProp(reinterpret_cast<xmlAttrPtr>(n));
      else
        xmlFreeNode(n);
    }
    for (xmlDocPtr d : retired_) xmlFreeDoc(d);
    xmlFreeDoc(xml_);
    // The base destructor runs next and would otherwise drop a reference on the document being
    // destroyed.
    doc_ = nullptr;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override;

  STDMETHODIMP get_documentElement(IXMLDOMElement** element) override {
    if (!element) return E_POINTER;
    // Input still being fed is not in the tree yet. Ending it first makes the answer come from the
    // new tree.
    Finish();
    xmlNodePtr root = xmlDocGetRootElement(xml_);
    *element = root ? static_cast<IXMLDOMElement*>(new ElementImpl(root, this)) : nullptr;
    return root ? S_OK : S_FALSE;
  }
  STDMETHODIMP putref_documentElement(IXMLDOMElement* element) override {
    Finish();
    NodeCore* core = Core(element);
    // Comparing with xml_ after Finish also refuses elements that belong to the tree of an earlier
    // load.
    if (!core || core->node_->doc != xml_ || core->node_->type != XML_ELEMENT_NODE) return E_INVALIDARG;
    if (core->node_->parent) xmlUnlinkNode(core->node_);
    xmlNodePtr old = xmlDocSetRootElement(xml_, core->node_);
    // The replaced root is detached and not freed. Node objects may still point at it, so it is
    // kept until the document goes.
    if (old) Loose(old);
    return S_OK;
  }
  STDMETHODIMP createElement(BSTR name, IXMLDOMElement** element) override {
    if (!element) return E_POINTER;
    IXMLDOMNode* node = nullptr;
    VARIANT type;
    VariantInit(&type);
    type.vt = VT_I4;
    type.lVal = NODE_ELEMENT;
    // With no namespace given, a prefixed name is refused by createNode. On failure node stays
    // null, and the casts below carry that null through to the caller.
    HRESULT hr = createNode(type, name, nullptr, &node);
    *element = static_cast<IXMLDOMElement*>(static_cast<ElementImpl*>(Core(node)));
    return hr;
  }
  STDMETHODIMP createTextNode(BSTR data, IXMLDOMText** text) override {
    if (!text) return E_POINTER;
    Finish();
    std::string value = ToUtf8(FromBstr(data));
    xmlNodePtr n = xmlNewDocTextLen(xml_, BAD_CAST value.data(), static_cast<int>(value.size()));
    if (!n) return E_OUTOFMEMORY;
    Loose(n);
    *text = new TextImpl(n, this);
    return S_OK;
  }
  STDMETHODIMP createAttribute(BSTR name, IXMLDOMAttribute** attribute) override {
    if (!attribute) return E_POINTER;
    Finish();
    std::string n = ToUtf8(FromBstr(name));
    // xmlValidateQName answers 0 for a well-formed name, so "a:b" passes and "a:b:c" does not.
    if (n.empty() || xmlValidateQName(BAD_CAST n.c_str(), 0) != 0) return E_INVALIDARG;
    // The name is stored whole, prefix included, and without a namespace. QualifiedName therefore
    // still gives it as written.
    xmlAttrPtr a = xmlNewDocProp(xml_, BAD_CAST n.c_str(), nullptr);
    if (!a) return E_OUTOFMEMORY;
    Loose(reinterpret_cast<xmlNodePtr>(a));
    *attribute = new AttributeImpl(reinterpret_cast<xmlNodePtr>(a), this);
    return S_OK;
  }
  STDMETHODIMP createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) override;
  STDMETHODIMP load(VARIANT source, VARIANT_BOOL* successful) override;
  STDMETHODIMP loadXML(BSTR xml, VARIANT_BOOL* successful) override {
    std::string bytes = ToUtf8(FromBstr(xml));
    // The text is already decoded: any encoding named in its declaration no
    // longer applies.
    Begin(true);
    // The result is not needed here: a failure is recorded in the error fields, and Finish then
    // answers false.
    Feed(bytes.data(), bytes.size());
    bool ok = Finish();
    if (successful) *successful = ok ? VARIANT_TRUE : VARIANT_FALSE;
    return ok ? S_OK : S_FALSE;
  }
  STDMETHODIMP save(VARIANT destination) override;
  STDMETHODIMP get_parseError(IXMLDOMParseError** error) override {
    if (!error) return E_POINTER;
    // Some errors come to light at the end of the input, so a pending parse is ended before the
    // values are copied.
    Finish();
    *error = new ParseError(errorCode_, errorReason_, errorLine_, errorColumn_);
    return S_OK;
  }
  // Accepted without effect, since load and loadXML have finished their work when they return.
  STDMETHODIMP put_async(VARIANT_BOOL) override { return S_OK; }

  // Node objects hold the document object.
  void Hold() { NodeBase::AddRef(); }
  // May delete the document, so a caller must not touch it after this.
  void Drop() { NodeBase::Release(); }
  void Loose(xmlNodePtr n) { loose_.insert(n); }
  // The way to the tree for the node methods. Several call it just for its effect of ending
  // pending input and ignore the pointer.
  xmlDocPtr xml() {
    Finish();
    return xml_;
  }

  // Evaluates an expression (already translated) from node. The context and
  // the compiled expressions are kept for the document's life: a new XPath
  // context registers every function of the library anew, which cost more
  // than the lookups themselves.
  xmlXPathObjectPtr Evaluate(const std::string& expression, xmlNodePtr node);

  // Streaming input: Begin starts a new tree, Feed gives bytes, Finish ends
  // the input (true when the document was taken).
  void Begin(bool utf8Text);
  HRESULT Feed(const char* data, size_t size);
  bool Finish();

 private:
  static void OnError(void* user, xmlErrorPtr error);
  static void RefuseDtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*);
  void Abandon() {
    if (ctxt_) {
      // xmlFreeParserCtxt does not free the tree built so far, so that is done first.
      if (ctxt_->myDoc) xmlFreeDoc(ctxt_->myDoc);
      ctxt_->myDoc = nullptr;
      xmlFreeParserCtxt(ctxt_);
      ctxt_ = nullptr;
    }
  }
  void SetError(long code, const std::string& reason, long line, long column) {
    // The first error is the one kept, since later messages often follow from it. Begin clears the
    // fields for the next input.
    if (errorCode_ != 0) return;
    errorCode_ = code;
    errorReason_ = FromUtf8(reason.c_str());
    errorLine_ = line;
    errorColumn_ = column;
  }

  xmlDocPtr xml_ = nullptr;
  xmlXPathContextPtr xpath_ = nullptr;
  // Compiled expressions by their translated text, freed in the destructor.
  std::map<std::string, xmlXPathCompExprPtr> compiled_;
  std::vector<xmlDocPtr> retired_;
  // Nodes that were outside the tree at some time. Entries are not taken out when a node is
  // attached; the destructor looks at the parent instead. Being a set, it holds a node once
  // however often it is removed.
  std::set<xmlNodePtr> loose_;
  // Set between Begin and Finish, and so also the sign that input is pending.
  xmlParserCtxtPtr ctxt_ = nullptr;
  size_t fed_ = 0;
  bool refused_ = false;
  long errorCode_ = 0;
  std::u16string errorReason_;
  long errorLine_ = 0;
  long errorColumn_ = 0;
};

// The document's stream: what is written is parsed into the document.
class DocStream : public ComObject<IStream, IID_IStream, IID_ISequentialStream> {
 public:
  explicit DocStream(DocImpl* doc) : doc_(doc) { doc_->Hold(); }
  virtual ~DocStream() {
    // Releasing the stream ends the input like Commit does, with any error left for
    // get_parseError. It comes before Drop, which may delete the document.
    doc_->Finish();
    doc_->Drop();
  }
  STDMETHODIMP Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP Write(const void* data, ULONG count, ULONG* written) override {
    if (!data && count > 0) return E_POINTER;
    // The current tree is not touched by merely asking for the stream; the first Write starts the
    // new one. The flag stays set after Commit, so a later Write fails in Feed and does not begin
    // another document.
    if (!started_) {
      doc_->Begin(false);
      started_ = true;
    }
    HRESULT hr = doc_->Feed(static_cast<const char*>(data), count);
    // Feed takes a piece whole or not at all, so there is no partial count to report.
    if (written) *written = SUCCEEDED(hr) ? count : 0;
    return hr;
  }
  STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // With nothing pending, Finish repeats the outcome of the last input, so a second Commit gives
  // the same answer.
  STDMETHODIMP Commit(DWORD) override { return doc_->Finish() ? S_OK : XML_E_PARSE; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

 private:
  DocImpl* doc_;
  bool started_ = false;
};

// ---------------------------------------------------------------- NodeCore
NodeCore::NodeCore(xmlNodePtr node, DocImpl* doc) : node_(node), doc_(doc) {
  if (doc_) doc_->Hold();
}

NodeCore::~NodeCore() {
  if (doc_) doc_->Drop();
}

// Gives the caller one new reference. Wrapping an element twice makes two objects, so identity has
// to be judged by node_ and not by interface pointers. The document is the exception: its single
// object is returned with one more reference.
IXMLDOMNode* Wrap(xmlNodePtr node, DocImpl* doc) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
      return new ElementImpl(node, doc);
    case XML_ATTRIBUTE_NODE:
      return new AttributeImpl(node, doc);
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      return new TextImpl(node, doc);
    case XML_DOCUMENT_NODE:
      doc->Hold();
      return doc;
    default:
      return new OtherImpl(node, doc);
  }
}

NodeList::NodeList(std::vector<xmlNodePtr> nodes, DocImpl* doc) : nodes_(std::move(nodes)), doc_(doc) { doc_->Hold(); }
NodeList::~NodeList() { doc_->Drop(); }
AttributeMap::AttributeMap(xmlNodePtr element, DocImpl* doc) : element_(element), doc_(doc) { doc_->Hold(); }
AttributeMap::~AttributeMap() { doc_->Drop(); }

// ---------------------------------------------------------------- NodeBase
template <typename I>
STDMETHODIMP NodeBase<I>::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The specific interfaces below are tied to the kind of the node, so an attribute does not
  // answer to the element interface.
  if (riid == IID_IUnknown || riid == IID_IXMLDOMNode) {
    *object = static_cast<IXMLDOMNode*>(this);
  } else if ((riid == IID_IXMLDOMElement && node_->type == XML_ELEMENT_NODE) ||
             (riid == IID_IXMLDOMAttribute && node_->type == XML_ATTRIBUTE_NODE) ||
             (riid == IID_IXMLDOMText && node_->type == XML_TEXT_NODE)) {
    *object = static_cast<I*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_nodeName(BSTR* name) {
  return ToBstr(QualifiedName(node_), name);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_nodeValue(VARIANT* value) {
  if (!value) return E_POINTER;
  VariantInit(value);
  switch (node_->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: {
      // The content is a fresh copy in libxml2's memory and is freed here; the BSTR made from it
      // belongs to the caller.
      xmlChar* content = xmlNodeGetContent(node_);
      std::u16string text = FromUtf8(reinterpret_cast<const char*>(content));
      xmlFree(content);
      value->vt = VT_BSTR;
      value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      return S_OK;
    }
    default:
      value->vt = VT_NULL;
      return S_FALSE;
  }
}

template <typename I>
STDMETHODIMP NodeBase<I>::put_nodeValue(VARIANT value) {
  if (node_->type == XML_ELEMENT_NODE || node_->type == XML_DOCUMENT_NODE) return E_FAIL;
  VARIANT text;
  VariantInit(&text);
  // Numbers and other convertible values are turned into text, which lets a caller set an
  // attribute from an integer. On failure the node keeps its old value.
  HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
  if (FAILED(hr)) return hr;
  std::string bytes = ToUtf8(FromBstr(text.bstrVal));
  VariantClear(&text);
  if (node_->type == XML_ATTRIBUTE_NODE) {
    // Replaces the attribute's children with one text node holding the value.
    xmlChar* escaped = xmlEncodeSpecialChars(node_->doc, BAD_CAST bytes.c_str());
    // libxml2 reads entity references in this argument. An ampersand in the value was escaped
    // above and is turned back into a plain one here; unescaped, it would be taken for the start
    // of a reference.
    xmlNodeSetContent(node_, escaped);
    xmlFree(escaped);
  } else {
    xmlNodeSetContentLen(node_, BAD_CAST bytes.data(), static_cast<int>(bytes.size()));
  }
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_nodeType(DOMNodeType* type) {
  // libxml2 numbers its node types as the DOM does, from 1 for elements to 12 for notations, so a
  // cast is enough. Its separate HTML document type is mapped to the ordinary document.
  if (!type) return E_POINTER;
  *type = static_cast<DOMNodeType>(node_->type == XML_HTML_DOCUMENT_NODE ? XML_DOCUMENT_NODE : node_->type);
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_parentNode(IXMLDOMNode** parent) {
  // The parent of the root element is the document node, which Wrap answers with the document
  // object itself.
  return Hand(node_->type == XML_DOCUMENT_NODE ? nullptr : node_->parent, doc_, parent);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_childNodes(IXMLDOMNodeList** children) {
  if (!children) return E_POINTER;
  // This has to come before node_ is read: ending the input gives the document object a new node_,
  // and the children of the old tree would be listed otherwise.
  doc_->xml();
  std::vector<xmlNodePtr> nodes;
  for (xmlNodePtr c = node_->children; c; c = c->next) nodes.push_back(c);
  *children = new NodeList(std::move(nodes), doc_);
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_firstChild(IXMLDOMNode** child) {
  doc_->xml();
  return Hand(node_->type == XML_DOCUMENT_NODE ? node_->children : node_->children, doc_, child);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_lastChild(IXMLDOMNode** child) {
  doc_->xml();
  return Hand(node_->last, doc_, child);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_previousSibling(IXMLDOMNode** sibling) {
  // libxml2 chains the attributes of an element through prev and next, but in the DOM they are not
  // siblings of one another.
  return Hand(node_->type == XML_ATTRIBUTE_NODE ? nullptr : node_->prev, doc_, sibling);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_nextSibling(IXMLDOMNode** sibling) {
  return Hand(node_->type == XML_ATTRIBUTE_NODE ? nullptr : node_->next, doc_, sibling);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_attributes(IXMLDOMNamedNodeMap** attributes) {
  if (!attributes) return E_POINTER;
  if (node_->type != XML_ELEMENT_NODE) {
    *attributes = nullptr;
    return S_FALSE;
  }
  *attributes = new AttributeMap(node_, doc_);
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::removeChild(IXMLDOMNode* child, IXMLDOMNode** removed) {
  NodeCore* core = Core(child);
  // The child must hang directly below this node. Attributes have the element as parent too, but
  // they are removed through the attribute map.
  if (!core || core->node_->parent != node_ || core->node_->type == XML_ATTRIBUTE_NODE) return E_INVALIDARG;
  xmlUnlinkNode(core->node_);
  // Detached but not freed: the caller's object still points at the node and may append it
  // elsewhere.
  doc_->Loose(core->node_);
  if (removed) {
    child->AddRef();
    *removed = child;
  }
  return S_OK;
}

// Drops namespace declarations of a newly attached subtree that repeat one
// already in scope, pointing its names at the declaration in scope.
void ReplaceNs(xmlNodePtr n, xmlNsPtr from, xmlNsPtr to) {
  // Goes along the siblings in a loop and down by recursion. Declarations are compared by address,
  // so a deeper one that reuses the same prefix is left alone.
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (n->ns == from) n->ns = to;
    for (xmlAttrPtr a = n->properties; a; a = a->next)
      if (a->ns == from) a->ns = to;
    ReplaceNs(n->children, from, to);
  }
}

void DropRepeatedNs(xmlNodePtr node) {
  if (node->type != XML_ELEMENT_NODE || !node->parent) return;
  // Points at the link that leads to the current declaration, so the first entry and later ones
  // are taken out in the same way.
  xmlNsPtr* link = &node->nsDef;
  while (*link) {
    xmlNsPtr ns = *link;
    // The search starts at the parent, as from the node itself it would find the very declaration
    // under test.
    xmlNsPtr inScope = xmlSearchNs(node->doc, node->parent, ns->prefix);
    if (inScope && inScope->href && ns->href && xmlStrEqual(inScope->href, ns->href)) {
      *link = ns->next;
      ns->next = nullptr;
      if (node->ns == ns) node->ns = inScope;
      for (xmlAttrPtr a = node->properties; a; a = a->next)
        if (a->ns == ns) a->ns = inScope;
      // Names throughout the subtree may point at this declaration, so they are moved over before
      // it is freed. Otherwise they would be left with a dangling pointer.
      ReplaceNs(node->children, ns, inScope);
      xmlFreeNs(ns);
    } else {
      link = &ns->next;
    }
  }
}

template <typename I>
STDMETHODIMP NodeBase<I>::appendChild(IXMLDOMNode* child, IXMLDOMNode** appended) {
  doc_->xml();
  NodeCore* core = Core(child);
  // Two checks are needed: a node from an earlier load shares the document object but belongs to
  // another libxml2 tree.
  if (!core || core->doc_ != doc_ || core->node_->doc != node_->doc) return E_INVALIDARG;
  xmlNodePtr c = core->node_;
  if (c->type == XML_ATTRIBUTE_NODE || c->type == XML_DOCUMENT_NODE) return E_INVALIDARG;
  if (node_->type != XML_ELEMENT_NODE && node_->type != XML_DOCUMENT_NODE) return E_FAIL;
  for (xmlNodePtr up = node_; up; up = up->parent)
    if (up == c) return E_INVALIDARG;  // a node cannot hold itself
  // A document holds one root element. Replacing it is the task of putref_documentElement.
  if (node_->type == XML_DOCUMENT_NODE && c->type == XML_ELEMENT_NODE && xmlDocGetRootElement(node_->doc))
    return E_FAIL;
  // A child that is already placed somewhere is moved, not copied.
  if (c->parent) xmlUnlinkNode(c);
  // Linked by hand: libxml2's own append would merge adjacent text nodes
  // and free the one that a node object holds.
  c->parent = node_;
  c->next = nullptr;
  c->prev = node_->last;
  if (node_->last)
    node_->last->next = c;
  else
    node_->children = c;
  node_->last = c;
  // Has to follow the linking, since it looks for declarations through the new parent.
  DropRepeatedNs(c);
  if (appended) {
    child->AddRef();
    *appended = child;
  }
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::hasChildNodes(VARIANT_BOOL* has) {
  if (!has) return E_POINTER;
  doc_->xml();
  *has = node_->children ? VARIANT_TRUE : VARIANT_FALSE;
  return node_->children ? S_OK : S_FALSE;
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_ownerDocument(IXMLDOMDocument** document) {
  if (!document) return E_POINTER;
  // Adds the caller's reference. A document asked for its owner answers with itself.
  doc_->Hold();
  *document = doc_;
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) {
  if (!clone) return E_POINTER;
  xmlDocPtr xml = doc_->xml();
  if (node_->type == XML_DOCUMENT_NODE) return E_NOTIMPL;
  // For the other kinds, 1 copies the whole subtree, while 2 copies attributes and namespaces but
  // leaves the children out.
  xmlNodePtr copy = node_->type == XML_ATTRIBUTE_NODE
                        ? reinterpret_cast<xmlNodePtr>(xmlCopyProp(nullptr, reinterpret_cast<xmlAttrPtr>(node_)))
                        : xmlDocCopyNode(node_, xml, deep ? 1 : 2);
  if (!copy) return E_OUTOFMEMORY;
  // The copy has no parent yet, so the document has to know about it to free it.
  doc_->Loose(copy);
  *clone = Wrap(copy, doc_);
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_text(BSTR* text) {
  doc_->xml();
  xmlChar* content = xmlNodeGetContent(node_);
  std::u16string value = FromUtf8(reinterpret_cast<const char*>(content));
  xmlFree(content);
  return ToBstr(value, text);
}

template <typename I>
STDMETHODIMP NodeBase<I>::put_text(BSTR text) {
  if (node_->type == XML_DOCUMENT_NODE) return E_FAIL;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text;
  // The variant borrows the caller's string, so it is passed on without being cleared afterwards.
  if (node_->type != XML_ELEMENT_NODE) return put_nodeValue(v);
  // Old children stay alive for node objects that still point at them.
  while (xmlNodePtr c = node_->children) {
    // Unlinking moves node_->children on to the next child, which is what ends the loop.
    xmlUnlinkNode(c);
    doc_->Loose(c);
  }
  std::string bytes = ToUtf8(FromBstr(text));
  // The text is stored as given, so "a<b" stays text and is escaped when the node is serialised.
  xmlNodePtr t = xmlNewDocTextLen(node_->doc, BAD_CAST bytes.data(), static_cast<int>(bytes.size()));
  if (!t) return E_OUTOFMEMORY;
  // Linked by hand as the single child. It is part of the tree from the start, so it need not be
  // registered as loose.
  t->parent = node_;
  node_->children = node_->last = t;
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_xml(BSTR* xml) {
  if (!xml) return E_POINTER;
  xmlDocPtr d = doc_->xml();
  std::string out;
  if (node_->type == XML_DOCUMENT_NODE) {
    xmlChar* mem = nullptr;
    int size = 0;
    // The two numbers asked for further down are level and format; this call writes the whole
    // document, with UTF-8 named in its declaration.
    xmlDocDumpMemoryEnc(d, &mem, &size, "UTF-8");
    if (mem) out.assign(reinterpret_cast<const char*>(mem), size);
    xmlFree(mem);
  } else {
    // A copy of the node carries the declarations its names need.
    xmlNodePtr copy = node_->type == XML_ELEMENT_NODE ? xmlDocCopyNode(node_, d, 1) : node_;
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlNodeDump(buffer, d, copy, 0, 0);
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    // Kinds other than elements were dumped in place, so there is no copy to free for them.
    if (copy != node_) xmlFreeNode(copy);
  }
  return ToBstr(FromUtf8(out.data(), out.size()), xml);
}

// A plain qualified name ("entry", "kvd:when"): the child elements of that
// name as written. The callers' lookups are mostly of this kind; they are
// answered by a walk over the children, which gives what the XPath form
// *[name()='...'] gives without building a string for every child.
bool IsPlainName(const std::string& text) {
  // Bytes from 0x80 up are not listed here as they are in TranslateXPath; names that contain them
  // are left to the XPath way.
  auto start = [](unsigned char c) { return std::isalpha(c) || c == '_'; };
  auto part = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; };
  // One colon at most is allowed, so "a:b:c" is not plain.
  size_t colon = text.find(':');
  if (text.empty() || text.find(':', colon == std::string::npos ? 0 : colon + 1) != std::string::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (i == colon) continue;
    // Both parts must begin with a start character. Without a colon, colon + 1 wraps around to 0
    // and merely repeats the first test.
    if (i == 0 || i == colon + 1 ? !start(c) : !part(c)) return false;
  }
  // A colon at either end leaves one part empty, so ":a" and "a:" are not plain.
  return colon != 0 && colon != text.size() - 1;
}

bool HasQualifiedName(xmlNodePtr n, const std::string& name) {
  const char* local = reinterpret_cast<const char*>(n->name);
  if (n->ns && n->ns->prefix) {
    const char* prefix = reinterpret_cast<const char*>(n->ns->prefix);
    size_t p = std::strlen(prefix);
    // For "kvd:when" the prefix length is 3: the first three characters are compared, then the
    // colon at index 3, then the rest with the local name. The length test comes first so that
    // name[p] is within the string.
    return name.size() > p && name.compare(0, p, prefix) == 0 && name[p] == ':' && name.compare(p + 1, std::string::npos, local) == 0;
  }
  return name == local;
}

template <typename I>
HRESULT NodeBase<I>::Select(BSTR expression, std::vector<xmlNodePtr>& found) {
  doc_->xml();
  const std::string text = ToUtf8(FromBstr(expression));
  if (IsPlainName(text)) {
    for (xmlNodePtr c = node_->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && HasQualifiedName(c, text)) found.push_back(c);
    // The short way ends here, so a lone word such as "div" is looked up as an element name too.
    return S_OK;
  }
  std::string translated;
  // An empty expression is not a plain name and translates to nothing, so it fails here.
  if (!TranslateXPath(text, translated) || translated.empty()) return E_FAIL;
  xmlXPathObjectPtr result = doc_->Evaluate(translated, node_);
  HRESULT hr = S_OK;
  // An expression that yields a number, string or truth value, such as count(entry), has no nodes
  // to give and counts as a failure.
  if (!result || result->type != XPATH_NODESET) {
    hr = E_FAIL;
  } else if (result->nodesetval) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr n = result->nodesetval->nodeTab[i];
      // Namespace results are xmlNs structures that belong to the result object. They cannot be
      // read as nodes and are gone once it is freed.
      if (n->type != XML_NAMESPACE_DECL) found.push_back(n);
    }
  }
  // Frees the result and its table; the tree nodes in it are not touched.
  if (result) xmlXPathFreeObject(result);
  return hr;
}

template <typename I>
STDMETHODIMP NodeBase<I>::selectNodes(BSTR expression, IXMLDOMNodeList** nodes) {
  if (!nodes) return E_POINTER;
  *nodes = nullptr;
  std::vector<xmlNodePtr> found;
  HRESULT hr = Select(expression, found);
  if (FAILED(hr)) return hr;
  *nodes = new NodeList(std::move(found), doc_);
  return S_OK;
}

template <typename I>
STDMETHODIMP NodeBase<I>::selectSingleNode(BSTR expression, IXMLDOMNode** node) {
  if (!node) return E_POINTER;
  *node = nullptr;
  std::vector<xmlNodePtr> found;
  HRESULT hr = Select(expression, found);
  if (FAILED(hr)) return hr;
  // The whole set is collected first, then its first node is wrapped, so a broad expression costs
  // as much here as in selectNodes.
  return Hand(found.empty() ? nullptr : found.front(), doc_, node);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_namespaceURI(BSTR* uri) {
  bool named = node_->type == XML_ELEMENT_NODE || node_->type == XML_ATTRIBUTE_NODE;
  return ToBstr(named && node_->ns ? FromUtf8(reinterpret_cast<const char*>(node_->ns->href)) : u"", uri);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_prefix(BSTR* prefix) {
  bool named = node_->type == XML_ELEMENT_NODE || node_->type == XML_ATTRIBUTE_NODE;
  return ToBstr(named && node_->ns ? FromUtf8(reinterpret_cast<const char*>(node_->ns->prefix)) : u"", prefix);
}

template <typename I>
STDMETHODIMP NodeBase<I>::get_baseName(BSTR* name) {
  // Cut from the qualified name and not taken from the node's local name, because an attribute
  // made by createAttribute carries its prefix inside the name.
  std::u16string q = QualifiedName(node_);
  size_t colon = q.find(u':');
  return ToBstr(colon == std::u16string::npos ? q : q.substr(colon + 1), name);
}

// ---------------------------------------------------------------- element
STDMETHODIMP ElementImpl::getAttribute(BSTR name, VARIANT* value) {
  if (!value) return E_POINTER;
  VariantInit(value);
  IXMLDOMNamedNodeMap* map = nullptr;
  get_attributes(&map);
  IXMLDOMNode* item = nullptr;
  HRESULT hr = map->getNamedItem(name, &item);
  map->Release();
  // A missing attribute comes back as S_FALSE, which is a success code, so the test is against
  // S_OK.
  if (hr != S_OK) {
    value->vt = VT_NULL;
    return S_FALSE;
  }
  hr = item->get_nodeValue(value);
  item->Release();
  return hr;
}

STDMETHODIMP ElementImpl::setAttribute(BSTR name, VARIANT value) {
  IXMLDOMAttribute* attribute = nullptr;
  // The value is put on a detached attribute first and that is then placed in the map. If the
  // value cannot be converted, an existing attribute of the same name stays untouched.
  HRESULT hr = doc_->createAttribute(name, &attribute);
  if (FAILED(hr)) return hr;
  hr = attribute->put_nodeValue(value);
  if (SUCCEEDED(hr)) {
    IXMLDOMNamedNodeMap* map = nullptr;
    get_attributes(&map);
    hr = map->setNamedItem(attribute, nullptr);
    map->Release();
  }
  // Gives up the wrapper only; the libxml2 node remains with the document.
  attribute->Release();
  return hr;
}

// ---------------------------------------------------------------- attribute map
STDMETHODIMP AttributeMap::getNamedItem(BSTR name, IXMLDOMNode** item) {
  return Hand(reinterpret_cast<xmlNodePtr>(Find(FromBstr(name))), doc_, item);
}

STDMETHODIMP AttributeMap::setNamedItem(IXMLDOMNode* item, IXMLDOMNode** added) {
  NodeCore* core = Core(item);
  // An attribute that already has an element is refused, since linking it a second time would tie
  // two attribute chains together.
  if (!core || core->node_->type != XML_ATTRIBUTE_NODE || core->doc_ != doc_ || core->node_->parent)
    return E_INVALIDARG;
  xmlAttrPtr attr = reinterpret_cast<xmlAttrPtr>(core->node_);
  std::u16string name = QualifiedName(core->node_);
  if (name == u"xmlns" || name.rfind(u"xmlns:", 0) == 0) {
    // A namespace declaration, not an attribute.
    xmlChar* href = xmlNodeGetContent(core->node_);
    // Six characters are cut, the length of "xmlns:", so "xmlns:kvd" leaves "kvd". A bare "xmlns"
    // means the default namespace, which libxml2 marks with a null prefix.
    std::string prefix = name == u"xmlns" ? std::string() : ToUtf8(name.substr(6));
    const xmlChar* p = prefix.empty() ? nullptr : BAD_CAST prefix.c_str();
    xmlNsPtr ns = nullptr;
    for (xmlNsPtr d = element_->nsDef; d; d = d->next)
      if (xmlStrEqual(d->prefix, p)) ns = d;
    if (ns) {
      // The declaration is changed in place, so names already pointing at it follow to the new
      // URI.
      xmlFree(const_cast<xmlChar*>(ns->href));
      ns->href = xmlStrdup(href ? href : BAD_CAST "");
    } else {
      xmlNewNs(element_, href ? href : BAD_CAST "", p);
    }
    xmlFree(href);
  } else {
    if (xmlAttrPtr old = Find(name)) {
      xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(old));
      // The replaced attribute may still have node objects, so it is kept and not freed.
      doc_->Loose(reinterpret_cast<xmlNodePtr>(old));
    }
    attr->parent = element_;
    attr->next = nullptr;
    attr->prev = nullptr;
    if (!element_->properties) {
      element_->properties = attr;
    } else {
      // The new attribute goes to the end of the chain. A replaced one therefore does not keep its
      // old position.
      xmlAttrPtr last = element_->properties;
      while (last->next) last = last->next;
      last->next = attr;
      attr->prev = last;
    }
  }
  if (added) {
    item->AddRef();
    *added = item;
  }
  return S_OK;
}

STDMETHODIMP AttributeMap::removeNamedItem(BSTR name, IXMLDOMNode** removed) {
  xmlAttrPtr a = Find(FromBstr(name));
  if (!a) {
    if (removed) *removed = nullptr;
    return S_FALSE;
  }
  xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(a));
  doc_->Loose(reinterpret_cast<xmlNodePtr>(a));
  // A caller that passes null does not want the attribute back, so no wrapper is made for it.
  return removed ? Hand(reinterpret_cast<xmlNodePtr>(a), doc_, removed) : S_OK;
}

STDMETHODIMP AttributeMap::get_item(long index, IXMLDOMNode** item) {
  // The walk ends at the last attribute, so an index past the end gives null and with it S_FALSE.
  // A negative index would skip the loop and find the first attribute, hence the test below.
  xmlAttrPtr a = element_->properties;
  for (long i = 0; a && i < index; ++i) a = a->next;
  return Hand(index < 0 ? nullptr : reinterpret_cast<xmlNodePtr>(a), doc_, item);
}

STDMETHODIMP AttributeMap::get_length(long* length) {
  if (!length) return E_POINTER;
  long n = 0;
  for (xmlAttrPtr a = element_->properties; a; a = a->next) ++n;
  *length = n;
  return S_OK;
}

// ---------------------------------------------------------------- document
STDMETHODIMP DocImpl::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IXMLDOMDocument) {
    *object = static_cast<IXMLDOMDocument*>(this);
    AddRef();
    return S_OK;
  }
  // A request makes a new stream object with its own start flag, so the first Write through it
  // begins a new document.
  if (riid == IID_IStream || riid == IID_ISequentialStream) {
    *object = static_cast<IStream*>(new DocStream(this));
    return S_OK;
  }
  return NodeBase::QueryInterface(riid, object);
}

STDMETHODIMP DocImpl::createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) {
  if (!node) return E_POINTER;
  *node = nullptr;
  Finish();
  VARIANT number;
  VariantInit(&number);
  // The kind may come as any variant that converts to an integer.
  if (FAILED(VariantChangeType(&number, &type, 0, VT_I4))) return E_INVALIDARG;
  std::string qname = ToUtf8(FromBstr(name));
  std::string uri = ToUtf8(FromBstr(namespaceURI));
  switch (number.lVal) {
    case NODE_ELEMENT: {
      if (qname.empty() || xmlValidateQName(BAD_CAST qname.c_str(), 0) != 0) return E_INVALIDARG;
      size_t colon = qname.find(':');
      std::string prefix = colon == std::string::npos ? std::string() : qname.substr(0, colon);
      std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
      // A prefix has no meaning without a URI to bind it to, so such a name is refused. A URI
      // without a prefix becomes the default namespace of the element.
      if (!prefix.empty() && uri.empty()) return E_INVALIDARG;
      // The node gets the local part alone and the prefix goes into the namespace. "kvd:when" thus
      // becomes the node "when" with a declaration for kvd.
      xmlNodePtr e = xmlNewDocNode(xml_, nullptr, BAD_CAST local.c_str(), nullptr);
      if (!e) return E_OUTOFMEMORY;
      if (!uri.empty()) {
        // The declaration sits on the element itself, so it can be serialised on its own. If the
        // later parent already has the same one, appendChild drops this copy.
        xmlNsPtr ns = xmlNewNs(e, BAD_CAST uri.c_str(), prefix.empty() ? nullptr : BAD_CAST prefix.c_str());
        xmlSetNs(e, ns);
      }
      Loose(e);
      *node = new ElementImpl(e, this);
      return S_OK;
    }
    case NODE_ATTRIBUTE: {
      IXMLDOMAttribute* a = nullptr;
      HRESULT hr = createAttribute(name, &a);
      *node = a;
      return hr;
    }
    case NODE_TEXT: {
      IXMLDOMText* t = nullptr;
      // The node starts out empty; its text is set afterwards.
      HRESULT hr = createTextNode(nullptr, &t);
      *node = t;
      return hr;
    }
    default:
      return E_NOTIMPL;
  }
}

xmlXPathObjectPtr DocImpl::Evaluate(const std::string& expression, xmlNodePtr node) {
  // Expressions kept; callers use a handful, so more than this many distinct
  // ones means a caller builds them from data: those are not kept.
  constexpr size_t kMaxCompiled = 256;
  // Made at the first evaluation, so documents that are searched by plain names alone do without
  // it.
  if (!xpath_) {
    xpath_ = xmlXPathNewContext(xml_);
    if (!xpath_) return nullptr;
    xpath_->error = SilentError;
  }
  xmlXPathCompExprPtr compiled = nullptr;
  bool kept = false;
  auto it = compiled_.find(expression);
  if (it != compiled_.end()) {
    compiled = it->second;
    kept = true;
  } else {
    compiled = xmlXPathCtxtCompile(xpath_, BAD_CAST expression.c_str());
    if (!compiled) return nullptr;
    if (compiled_.size() < kMaxCompiled) {
      compiled_.emplace(expression, compiled);
      kept = true;
    }
  }
  // Set anew for each evaluation, because the context outlives a load. A node of an earlier tree
  // is searched within that tree.
  xpath_->doc = node->doc ? node->doc : xml_;
  xpath_->node = node;
  // -1 is the state of a new context and means that no position is set, so nothing is left over
  // from the previous evaluation.
  xpath_->contextSize = -1;
  xpath_->proximityPosition = -1;
  xmlXPathObjectPtr result = xmlXPathCompiledEval(compiled, xpath_);
  // A compiled expression that did not go into the map has no other owner.
  if (!kept) xmlXPathFreeCompExpr(compiled);
  return result;
}

void DocImpl::OnError(void* user, xmlErrorPtr error) {
  // Begin gives the parser no user data of its own, so libxml2 passes the parser context, and its
  // _private field leads back to the document.
  auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
  auto* self = static_cast<DocImpl*>(ctxt->_private);
  // Warnings are ignored, as SetError would turn them into a failed load.
  if (!self || !error || error->level < XML_ERR_ERROR) return;
  std::string message = error->message ? error->message : "XML error";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // libxml2 reports the column in int2.
  self->SetError(XML_E_PARSE, message, error->line, error->int2);
}

void DocImpl::RefuseDtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* self = static_cast<DocImpl*>(ctxt->_private);
  self->refused_ = true;
  // Recorded before the parser is stopped, so this message is the one kept.
  self->SetError(XML_E_DTD_PROHIBITED, "A document type declaration is not allowed", xmlSAX2GetLineNumber(ctxt),
                 xmlSAX2GetColumnNumber(ctxt));
  xmlStopParser(ctxt);
}

void DocImpl::Begin(bool utf8Text) {
  // A parse still under way is given up. The current tree stays in use until Finish puts the new
  // one in its place.
  Abandon();
  fed_ = 0;
  refused_ = false;
  errorCode_ = 0;
  errorReason_.clear();
  errorLine_ = errorColumn_ = 0;
  // Created without a first chunk, so the encoding is worked out from the first bytes that Feed
  // delivers.
  ctxt_ = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
  if (!ctxt_) {
    SetError(E_OUTOFMEMORY, "out of memory", 0, 0);
    return;
  }
  ctxt_->_private = this;
  // Blank text between elements is dropped, as the callers expect; nothing
  // is fetched from the network; entities are never expanded.
  xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  // From here the parser's own handlers are adjusted: a document type declaration ends the parse,
  // errors go to OnError, and the remaining message handlers are cleared so that nothing is
  // printed.
  ctxt_->sax->internalSubset = RefuseDtd;
  ctxt_->sax->externalSubset = RefuseDtd;
  ctxt_->sax->serror = OnError;
  ctxt_->sax->error = nullptr;
  ctxt_->sax->warning = nullptr;
  ctxt_->vctxt.error = nullptr;
  ctxt_->vctxt.warning = nullptr;
  (void)utf8Text;
}

HRESULT DocImpl::Feed(const char* data, size_t size) {
  // No parse is open: either Begin could not create one and left its error, or the input has
  // already been ended.
  if (!ctxt_) return errorCode_ ? errorCode_ : E_FAIL;
  if (fed_ + size > kMaxInputBytes) {
    SetError(XML_E_LIMIT, "The document is larger than allowed", 0, 0);
    // The piece that crosses the limit is refused as a whole. The error recorded above makes
    // Finish answer false.
    xmlStopParser(ctxt_);
    return XML_E_LIMIT;
  }
  fed_ += size;
  // Pieces of at most 1 MB: libxml2 refuses a chunk that leaves more than
  // 10 MB unparsed at once ("Huge input lookup"), so a text of 11 MB given
  // to loadXML in one piece was "not well-formed".
  while (size > 0) {
    // A text of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB. The 0 in the call below says that
    // more may follow; the end is announced by Finish.
    int piece = static_cast<int>(std::min<size_t>(size, 1u << 20));
    xmlParseChunk(ctxt_, data, piece, 0);
    data += piece;
    size -= piece;
  }
  // A broken document still takes its bytes; the load fails at its end.
  return S_OK;
}

bool DocImpl::Finish() {
  // Makes repeated calls cheap: with nothing pending the answer is whether the last input was
  // accepted, and for a fresh document it is true.
  if (!ctxt_) return errorCode_ == 0;
  xmlParseChunk(ctxt_, nullptr, 0, 1);
  // The parser's own verdict is not enough: a refused type declaration or an exceeded limit fails
  // the load too, and there must be a root element.
  bool ok = ctxt_->wellFormed && !refused_ && errorCode_ == 0 && ctxt_->myDoc &&
            xmlDocGetRootElement(ctxt_->myDoc);
  if (!ok && errorCode_ == 0) SetError(XML_E_PARSE, "The document is not well-formed", 0, 0);
  xmlDocPtr loaded = ok ? ctxt_->myDoc : nullptr;
  // The tree is taken away from the parser first, because Abandon frees whatever is still attached
  // to it.
  if (ok) ctxt_->myDoc = nullptr;
  Abandon();
  // Node objects may still point into the old tree: it is kept to the end.
  retired_.push_back(xml_);
  // After a failed load the document is empty; it does not fall back to the tree it had before.
  xml_ = loaded ? loaded : xmlNewDoc(BAD_CAST "1.0");
  // The document object is itself a node object, so it has to be pointed at the new tree.
  node_ = reinterpret_cast<xmlNodePtr>(xml_);
  return ok;
}

STDMETHODIMP DocImpl::load(VARIANT source, VARIANT_BOOL* successful) {
  if (successful) *successful = VARIANT_FALSE;
  if (source.vt == VT_BSTR) {
    std::string path = ToUtf8(FromBstr(source.bstrVal));
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened leaves the current tree in place, since no parse was begun.
    if (!f) return S_FALSE;
    Begin(false);
    char buffer[16384];
    size_t n;
    HRESULT hr = S_OK;
    while (SUCCEEDED(hr) && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) hr = Feed(buffer, n);
    std::fclose(f);
    // Finish stands first in the condition so that it runs after a failed Feed as well and the
    // parse does not stay open.
    bool ok = Finish() && SUCCEEDED(hr);
    if (successful) *successful = ok ? VARIANT_TRUE : VARIANT_FALSE;
    return ok ? S_OK : S_FALSE;
  }
  if (source.vt == VT_UNKNOWN && source.punkVal) {
    ISequentialStream* stream = nullptr;
    // Either stream interface will do, as Read is all that is needed.
    if (FAILED(source.punkVal->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream))) &&
        FAILED(source.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
      return E_INVALIDARG;
    Begin(false);
    char buffer[16384];
    HRESULT hr = S_OK;
    for (;;) {
      ULONG read = 0;
      hr = stream->Read(buffer, sizeof buffer, &read);
      // No bytes mean the end of the stream, whatever success code comes with them.
      if (FAILED(hr) || read == 0) break;
      // The count is capped at the buffer size, so a stream that reports too much cannot make Feed
      // read past the buffer.
      hr = Feed(buffer, std::min<ULONG>(read, sizeof buffer));
      if (FAILED(hr)) break;
    }
    stream->Release();
    bool ok = Finish() && SUCCEEDED(hr);
    if (successful) *successful = ok ? VARIANT_TRUE : VARIANT_FALSE;
    // A failed Read or Feed returns its own code, while XML that is refused gives S_FALSE.
    return ok ? S_OK : (FAILED(hr) ? hr : S_FALSE);
  }
  return E_INVALIDARG;
}

STDMETHODIMP DocImpl::save(VARIANT destination) {
  Finish();
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(xml_, &mem, &size, "UTF-8");
  std::string bytes = mem ? std::string(reinterpret_cast<const char*>(mem), size) : std::string();
  xmlFree(mem);
  if (destination.vt == VT_UNKNOWN && destination.punkVal) {
    ISequentialStream* stream = nullptr;
    if (FAILED(destination.punkVal->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream))) &&
        FAILED(destination.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
      return E_INVALIDARG;
    ULONG written = 0;
    HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    stream->Release();
    if (FAILED(hr)) return hr;
    // A stream that took fewer bytes has an incomplete document, which counts as a failure.
    return written == bytes.size() ? S_OK : E_FAIL;
  }
  if (destination.vt != VT_BSTR) return E_INVALIDARG;
  // Replaced atomically: a temporary file beside it, flushed, renamed over.
  std::string path = ToUtf8(FromBstr(destination.bstrVal));
  std::string temp = path + ".XXXXXX";
  // mkstemp writes the name it chose back into temp, and the rename and the removal below use that
  // name. Lying beside the target, the file is in the same file system, which rename requires.
  int fd = mkstemp(temp.data());
  if (fd < 0) return E_FAIL;
  size_t done = 0;
  while (done < bytes.size()) {
    // One call may take fewer bytes than offered, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is forced to disk before the rename. Otherwise a power failure could leave the final
  // name on a file whose content never arrived.
  bool ok = done == bytes.size() && fsync(fd) == 0;
  // The close comes first in the condition, so the descriptor is closed even when writing failed.
  ok = (::close(fd) == 0) && ok;
  // On failure the temporary file is removed and the file at the target path stays as it was.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace

HRESULT CreateDOMDocument(IXMLDOMDocument** document) {
  if (!document) return E_POINTER;
  // Sets up the library's global state before the first parse. Repeated calls do no harm, so it
  // needs no guard here.
  xmlInitParser();
  *document = new DocImpl();
  return S_OK;
}
