/*
 * Wraps the DOM interfaces so that callers work with UTF-16 strings and counted references instead
 * of raw BSTR and interface pointers. Results stay HRESULTs, and S_FALSE has a meaning of its own:
 * no match, text that does not parse, or a node that is not copied. Callers therefore compare with
 * S_OK where they need a result, since FAILED does not catch S_FALSE. Null nodes are answered with
 * E_POINTER in the functions that use them directly.
 */
#include "KelvoXml.h"

#include "Kelvo.h"

namespace calendar_tidelink_addin {

const char16_t kAtomNamespace[] = u"http://www.w3.org/2005/Atom";
const char16_t kKvdNamespace[] = u"http://schemas.kelvane.test/kvd/2005";
const char16_t kKelvoNamespace[] = u"http://schemas.kelvane.test/kelvo/2005";
const char16_t kHyperlinkPrefix[] = u"HYPERLINK \"https://www.kelvane.test/calendar/";

namespace kelvoxml {

// Only the two listed prefixes are told apart; everything else falls to Atom, so "kvd:when" gives
// the kvd address and "entry" the Atom one. The strings are static, so the returned reference
// stays valid.
const std::u16string& NamespaceOf(const std::u16string& name) {
  static const std::u16string atom(kAtomNamespace), kvd(kKvdNamespace), kelvo(kKelvoNamespace);
  if (name.rfind(u"kvd:", 0) == 0) return kvd;
  if (name.rfind(u"kelvo:", 0) == 0) return kelvo;
  return atom;
}

// No match comes back as S_FALSE with found left null, which FAILED would let through.
HRESULT Select(IXMLDOMNode* node, const std::u16string& xpath, ComRef<IXMLDOMNode>& found) {
  if (!node) return E_POINTER;
  return node->selectSingleNode(Bstr(xpath), found.Out());
}

// An empty match is S_OK with no nodes. On failure nodes may hold the items read so far.
HRESULT SelectAll(IXMLDOMNode* node, const std::u16string& xpath, std::vector<ComRef<IXMLDOMNode>>& nodes) {
  nodes.clear();
  if (!node) return E_POINTER;
  ComRef<IXMLDOMNodeList> list;
  HRESULT hr = node->selectNodes(Bstr(xpath), list.Out());
  if (FAILED(hr)) return hr;
  if (!list) return E_FAIL;
  long length = 0;
  hr = list->get_length(&length);
  if (FAILED(hr)) return hr;
  for (long i = 0; i < length; ++i) {
    ComRef<IXMLDOMNode> item;
    hr = list->get_item(i, item.Out());
    // S_FALSE here would mean a missing item inside the counted range, so it is turned into a
    // failure and no null node gets into the list.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    nodes.push_back(std::move(item));
  }
  return S_OK;
}

HRESULT NodeText(IXMLDOMNode* node, std::u16string& text) {
  if (!node) return E_POINTER;
  BSTR b = nullptr;
  HRESULT hr = node->get_text(&b);
  if (FAILED(hr)) return hr;
  // TakeBstr copies the text and frees the BSTR, so b must not be used afterwards.
  text = TakeBstr(b);
  return S_OK;
}

HRESULT SetText(IXMLDOMNode* node, const std::u16string& text) {
  if (!node) return E_POINTER;
  return node->put_text(Bstr(text));
}

HRESULT Remove(IXMLDOMNode* node) {
  if (!node) return E_POINTER;
  ComRef<IXMLDOMNode> parent;
  HRESULT hr = node->get_parentNode(parent.Out());
  // A node without a parent answers S_FALSE; making that a failure keeps the null parent from
  // being used below.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  ComRef<IXMLDOMNode> removed;
  return parent->removeChild(node, removed.Out());
}

HRESULT Child(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& name, ComRef<IXMLDOMNode>& node,
              bool create) {
  return FindOrCreateElement(document, parent, name, NamespaceOf(name), node.Out(), create);
}

HRESULT Append(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& name, ComRef<IXMLDOMNode>& node) {
  return AppendElement(document, parent, name, NamespaceOf(name), node.Out());
}

HRESULT ParseDocument(const std::u16string& text, ComRef<IXMLDOMDocument>& document) {
  HRESULT hr = CreateDOMDocument(document.Out());
  if (FAILED(hr)) return hr;
  if (!document) return E_FAIL;
  VARIANT_BOOL ok = VARIANT_FALSE;
  hr = document->loadXML(Bstr(text), &ok);
  if (FAILED(hr)) return hr;
  // loadXML reports malformed text through ok and not through a failing code. document is set even
  // then, but holds no usable tree.
  return ok == VARIANT_TRUE ? S_OK : S_FALSE;
}

// Rebuilds the node piece by piece and calls itself for the children, so the depth of the calls
// follows the nesting. The copy is not attached anywhere; the caller appends it.
// "<a>x<!--c--><b/></a>" becomes "<a>x<b/></a>".
HRESULT ImportNode(IXMLDOMDocument* document, IXMLDOMNode* node, ComRef<IXMLDOMNode>& copy) {
  if (!document || !node) return E_POINTER;
  DOMNodeType type = NODE_INVALID;
  HRESULT hr = node->get_nodeType(&type);
  if (FAILED(hr)) return hr;
  // A CDATA section is copied as a plain text node: the characters stay the same, only the
  // notation is lost.
  if (type == NODE_TEXT || type == NODE_CDATA_SECTION) {
    VARIANT value;
    VariantInit(&value);
    if (FAILED(hr = node->get_nodeValue(&value))) return hr;
    std::u16string text = value.vt == VT_BSTR && value.bstrVal
                              ? std::u16string(value.bstrVal, SysStringLen(value.bstrVal))
                              : std::u16string();
    // The text has been copied out by now, so the variant can release its string before any early
    // return below.
    VariantClear(&value);
    ComRef<IXMLDOMText> created;
    if (FAILED(hr = document->createTextNode(Bstr(text), created.Out()))) return hr;
    copy = ComRef<IXMLDOMNode>(created.Get());
    return S_OK;
  }
  if (type != NODE_ELEMENT) return S_FALSE;  // comments and the like are not carried over
  BSTR b = nullptr;
  if (FAILED(hr = node->get_nodeName(&b))) return hr;
  std::u16string name = TakeBstr(b);
  b = nullptr;
  if (FAILED(hr = node->get_namespaceURI(&b))) return hr;
  std::u16string uri = TakeBstr(b);
  if (FAILED(hr = CreateNode(document, nullptr, NODE_ELEMENT, name, uri, copy.Out()))) return hr;
  ComRef<IXMLDOMNamedNodeMap> attributes;
  if (node->get_attributes(attributes.Out()) == S_OK && attributes) {
    long count = 0;
    if (FAILED(hr = attributes->get_length(&count))) return hr;
    for (long i = 0; i < count; ++i) {
      ComRef<IXMLDOMNode> attribute;
      if (attributes->get_item(i, attribute.Out()) != S_OK || !attribute) continue;
      b = nullptr;
      if (FAILED(hr = attribute->get_nodeName(&b))) return hr;
      std::u16string attributeName = TakeBstr(b);
      std::u16string value;
      GetNodeText(attribute.Get(), value);
      if ((hr = SetAttribute(document, copy.Get(), attributeName, value)) != S_OK) return FAILED(hr) ? hr : E_FAIL;
    }
  }
  // child keeps a reference to the current source node, since the next sibling is reached through
  // it. Children that give S_FALSE are left out and the loop carries on with the next one.
  for (ComRef<IXMLDOMNode> child; ;) {
    ComRef<IXMLDOMNode> next;
    hr = child ? child->get_nextSibling(next.Out()) : node->get_firstChild(next.Out());
    if (FAILED(hr)) return hr;
    if (!next) break;
    child = next;
    ComRef<IXMLDOMNode> childCopy;
    hr = ImportNode(document, child.Get(), childCopy);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE || !childCopy) continue;
    ComRef<IXMLDOMNode> appended;
    if (FAILED(hr = copy->appendChild(childCopy.Get(), appended.Out()))) return hr;
  }
  return S_OK;
}

}  // namespace kelvoxml
}  // namespace calendar_tidelink_addin
